#pragma once
// Small pictures made in the test, so that hostile files can be built by changing a few bytes of a
// valid one: a GIF whose logical screen and image sizes can differ, a GIF of several images
// (tiles, frames) with their colour tables, positions, delays, transparency and disposal, and a
// 24-bit BMP. Then the table of pictures the loader meets: those it shows, with colours expected
// at points, and those it refuses.

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QList>
#include <QString>
#include <QColor>
#include <QImage>
#include <QPoint>
#include <QRect>
#include <QSize>
#include <functional>
#include <utility>
#ifndef Q_OS_WIN
#include <sys/stat.h>
#endif

namespace fixture {

inline void put16(QByteArray &a, int v)
{
    a.append(char(v & 0xff));
    a.append(char((v >> 8) & 0xff));
}

inline void put32(QByteArray &a, quint32 v)
{
    put16(a, int(v & 0xffff));
    put16(a, int(v >> 16));
}

// Offsets of the sizes inside gif(): the logical screen's and the image's width and height.
constexpr int GifScreenWidthAt = 6;
constexpr int GifScreenHeightAt = 8;
constexpr int GifImageLeftAt = 13 + 384 + 1;
constexpr int GifImageWidthAt = 13 + 384 + 5;
constexpr int GifImageHeightAt = 13 + 384 + 7;

inline void set16(QByteArray &a, int at, int v)
{
    a[at] = char(v & 0xff);
    a[at + 1] = char((v >> 8) & 0xff);
}

// The colour of palette index i in gif().
inline QRgb gifColour(int i)
{
    return qRgb(2 * i, 255 - 2 * i, i);
}

// A GIF of 128 colours whose pixels are palette indices: by default 0 and 1 alternate along each
// row, or each pixel is pixel(x, y) & 127. The data is written without compression: with 8-bit
// codes and a clear code before the code table would grow, each pixel is one byte of the file,
// which also makes it easy to find where to cut one.
inline QByteArray gif(int width, int height, const std::function<int(int, int)> &pixel = {})
{
    QByteArray g("GIF89a");
    put16(g, width);
    put16(g, height);
    g.append(char(0x86)); // a global colour table of 128 entries
    g.append('\0');
    g.append('\0');
    for (int i = 0; i < 128; ++i) {
        const QRgb c = gifColour(i);
        g.append(char(qRed(c)));
        g.append(char(qGreen(c)));
        g.append(char(qBlue(c)));
    }
    g.append(char(0x2c));
    put16(g, 0);
    put16(g, 0);
    put16(g, width);
    put16(g, height);
    g.append('\0');
    g.append(char(7)); // LZW minimum code size: codes of 8 bits, clear 128, end 129

    QByteArray data;
    int sinceClear = 0;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            if (sinceClear++ % 100 == 0)
                data.append(char(128));
            data.append(char((pixel ? pixel(x, y) : x % 2) & 127));
        }
    data.append(char(129));
    for (qsizetype at = 0; at < data.size(); at += 255) {
        const QByteArray block = data.mid(at, 255);
        g.append(char(block.size()));
        g.append(block);
    }
    g.append('\0');
    g.append(char(0x3b));
    return g;
}

// One image of a GIF made by gifOf(): where it lies on the logical screen, its pixels as palette
// indices and what its graphic control extension says. The pixel data is written without
// compression, as in gif(), in codes of codeSize + 1 bits.
struct GifImage
{
    QRect rect;
    // The palette index at (x, y) of the image; -1 writes a code that the LZW table does not
    // hold yet, which no decoder can read.
    std::function<int(int, int)> pixel;
    // Hundredths of a second until the next image. With no delay, transparency or disposal
    // (-1, -1, 0) the image has no graphic control extension.
    int delay = -1;
    int transparent = -1;
    int disposal = 0; // 1: leave it, 2: restore the background, 3: restore what lay under it
    QList<QRgb> colours; // a local colour table; empty: the global one serves
    int codeSize = 7;    // the LZW minimum code size
    bool interlaced = false;
    qsizetype pixels = -1; // how many of its pixels the data holds before the end code; -1: all
};

// Colour i of colour table number t: the tables of a file differ from one another, and the first
// 256 entries of each differ from one another.
inline QRgb tableColour(int t, int i)
{
    return qRgb((i * 3 + t * 50) & 255, (255 - i + t * 90) & 255, (i * 37 + t * 20) & 255);
}

inline QList<QRgb> colourTable(int t, int size)
{
    QList<QRgb> colours;
    for (int i = 0; i < size; ++i)
        colours.append(tableColour(t, i));
    return colours;
}

// A colour table as the file holds it, after the flags that give its size: 2 to 256 entries, a
// power of two, the entries not given black.
inline int colourTableBits(const QList<QRgb> &colours)
{
    int bits = 0;
    while ((2 << bits) < colours.size())
        ++bits;
    return bits;
}

inline void putColourTable(QByteArray &g, const QList<QRgb> &colours)
{
    for (int i = 0; i < (2 << colourTableBits(colours)); ++i) {
        const QRgb c = i < colours.size() ? colours[i] : qRgb(0, 0, 0);
        g.append(char(qRed(c)));
        g.append(char(qGreen(c)));
        g.append(char(qBlue(c)));
    }
}

// The rows of an image of the given height in the order the file holds them.
inline QList<int> gifRowOrder(int height, bool interlaced)
{
    QList<int> rows;
    const QList<QPoint> passes = interlaced ? QList<QPoint>{{0, 8}, {4, 8}, {2, 4}, {1, 2}} : QList<QPoint>{{0, 1}};
    for (const QPoint &pass : passes)
        for (int y = pass.x(); y < height; y += pass.y())
            rows.append(y);
    return rows;
}

// Palette indices as LZW codes that are all literals: a clear code whenever the next entry the
// decoder adds would make its codes one bit wider, so the width stays codeSize + 1.
inline QByteArray lzwLiterals(const QList<int> &indices, int codeSize)
{
    const int clear = 1 << codeSize;
    const int width = codeSize + 1;
    QByteArray out;
    quint32 bits = 0;
    int count = 0;
    auto put = [&](int code) {
        bits |= quint32(code) << count;
        for (count += width; count >= 8; count -= 8) {
            out.append(char(bits & 0xff));
            bits >>= 8;
        }
    };
    put(clear);
    int next = clear + 2;
    bool first = true;
    for (int index : indices) {
        if (!first && next + 1 >= (1 << width)) {
            put(clear);
            next = clear + 2;
            first = true;
        }
        put(index < 0 ? next + 1 : index);
        if (!first)
            ++next;
        first = false;
    }
    put(clear + 1);
    if (count > 0)
        out.append(char(bits & 0xff));
    return out;
}

// A GIF89a of the given logical screen, global colour table (none when empty) and background
// index, holding the images in order, then the trailer.
inline QByteArray gifOf(QSize screen, const QList<QRgb> &colours, const QList<GifImage> &images, int background = 0)
{
    QByteArray g("GIF89a");
    put16(g, screen.width());
    put16(g, screen.height());
    g.append(char(colours.isEmpty() ? 0 : 0x80 | 0x70 | colourTableBits(colours)));
    g.append(char(background));
    g.append('\0');
    if (!colours.isEmpty())
        putColourTable(g, colours);
    for (const GifImage &image : images) {
        if (image.delay >= 0 || image.transparent >= 0 || image.disposal != 0) {
            g.append(char(0x21));
            g.append(char(0xf9));
            g.append(char(4));
            g.append(char(image.disposal << 2 | (image.transparent >= 0 ? 1 : 0)));
            put16(g, qMax(image.delay, 0));
            g.append(char(qMax(image.transparent, 0)));
            g.append('\0');
        }
        g.append(char(0x2c));
        put16(g, image.rect.x());
        put16(g, image.rect.y());
        put16(g, image.rect.width());
        put16(g, image.rect.height());
        g.append(char((image.colours.isEmpty() ? 0 : 0x80 | colourTableBits(image.colours)) | (image.interlaced ? 0x40 : 0)));
        if (!image.colours.isEmpty())
            putColourTable(g, image.colours);
        g.append(char(image.codeSize));
        QList<int> indices;
        for (int y : gifRowOrder(image.rect.height(), image.interlaced))
            for (int x = 0; x < image.rect.width(); ++x)
                indices.append(image.pixel(x, y));
        if (image.pixels >= 0)
            indices.resize(image.pixels);
        const QByteArray data = lzwLiterals(indices, image.codeSize);
        for (qsizetype at = 0; at < data.size(); at += 255) {
            const QByteArray block = data.mid(at, 255);
            g.append(char(block.size()));
            g.append(block);
        }
        g.append('\0');
    }
    g.append(char(0x3b));
    return g;
}

// Where the image after the given ones starts in a file of gifOf().
inline qsizetype gifImageStart(QSize screen, const QList<QRgb> &colours, const QList<GifImage> &before)
{
    return gifOf(screen, colours, before).size() - 1;
}

// A 24-bit BMP with every pixel blue.
inline QByteArray bmp(int width, int height)
{
    const int stride = (width * 3 + 3) & ~3;
    const quint32 imageSize = quint32(stride) * quint32(height);
    QByteArray b("BM");
    put32(b, 54 + imageSize);
    put32(b, 0);
    put32(b, 54); // pixel data offset
    put32(b, 40);
    put32(b, quint32(width));
    put32(b, quint32(height));
    put16(b, 1);
    put16(b, 24);
    put32(b, 0);
    put32(b, imageSize);
    put32(b, 2835);
    put32(b, 2835);
    put32(b, 0);
    put32(b, 0);
    for (int y = 0; y < height; ++y) {
        QByteArray row(stride, '\0');
        for (int x = 0; x < width; ++x)
            row[x * 3] = char(0xff);
        b.append(row);
    }
    return b;
}

// A colour expected at a point of a picture that is shown; a colour of alpha 0 asks only for a
// transparent pixel.
struct Probe
{
    QPoint at;
    QRgb colour;
};

constexpr QRgb Transparent = 0;

// The first probe the image does not match, in words; empty when it matches them all.
inline QString probeMismatch(const QImage &image, const QList<Probe> &probes)
{
    for (const Probe &probe : probes) {
        const QRgb pixel = image.pixel(probe.at);
        if (qAlpha(probe.colour) == 0 ? qAlpha(pixel) != 0 : pixel != probe.colour)
            return QStringLiteral("(%1, %2) is %3, not %4")
                .arg(probe.at.x())
                .arg(probe.at.y())
                .arg(pixel, 8, 16, QLatin1Char('0'))
                .arg(qAlpha(probe.colour) == 0 ? QStringLiteral("transparent") : QString::number(probe.colour, 16));
    }
    return {};
}

// A picture the loader meets: a test row's name, the file's name and bytes, or in "special" what
// stands there instead of a file: "fifo", "folder" or "missing". A picture that is shown has the
// size it is shown at and colours at a few points; one of no size is refused.
struct PictureCase
{
    const char *row;
    QString name;
    QByteArray bytes;
    QString special;
    QSize size;
    QList<Probe> probes;

    bool shown() const { return size.isValid(); }
};

inline QList<PictureCase> pictureCases()
{
    QList<PictureCase> rows;
    auto shown = [&](const char *row, const QByteArray &bytes, QSize size, const QList<Probe> &probes,
                     const QString &name = QStringLiteral("p.gif")) { rows.append({row, name, bytes, {}, size, probes}); };
    auto refused = [&](const char *row, const QByteArray &bytes, const QString &name = QStringLiteral("p.gif")) {
        rows.append({row, name, bytes, {}, {}, {}});
    };
    const QRgb blue = qRgb(0, 0, 255);
    auto c = [](int i) { return gifColour(i); };
    auto t = [](int i) { return tableColour(0, i); };

    // Pictures of one image, whole.
    shown("gif", gif(7, 3), {7, 3}, {{{0, 0}, c(0)}, {{1, 0}, c(1)}, {{6, 2}, c(0)}});
    shown("gif, more than one data block", gif(300, 5, [](int x, int y) { return x + y; }), {300, 5},
          {{{0, 0}, c(0)}, {{150, 2}, c(152 & 127)}, {{299, 4}, c(303 & 127)}});
    shown("gif whose pixels are all 0x3b", gif(16, 16, [](int, int) { return 0x3b; }), {16, 16},
          {{{0, 0}, c(0x3b)}, {{15, 15}, c(0x3b)}});
    QByteArray noScreen = gif(8, 6);
    set16(noScreen, GifScreenWidthAt, 0);
    set16(noScreen, GifScreenHeightAt, 0);
    shown("gif with a logical screen of no size", noScreen, {8, 6}, {{{0, 0}, c(0)}, {{7, 5}, c(1)}});
    QByteArray inside = gif(4, 4);
    set16(inside, GifScreenWidthAt, 9);
    set16(inside, GifScreenHeightAt, 7);
    set16(inside, GifImageLeftAt, 5);
    // Around the image, the screen's background colour (index 0).
    shown("gif frame smaller than its screen, at its right edge", inside, {9, 7},
          {{{0, 0}, c(0)}, {{5, 0}, c(0)}, {{6, 0}, c(1)}, {{8, 6}, c(0)}});
    shown("gif, named in capitals", gif(2, 2), {2, 2}, {{{0, 0}, c(0)}, {{1, 1}, c(1)}}, QStringLiteral("P.GIF"));
    shown("interlaced gif", gifOf({5, 11}, colourTable(0, 16), {{{0, 0, 5, 11}, [](int, int y) { return y; }, -1, -1, 0, {}, 7, true}}),
          {5, 11}, {{{0, 0}, t(0)}, {{4, 1}, t(1)}, {{0, 2}, t(2)}, {{0, 3}, t(3)}, {{0, 4}, t(4)}, {{0, 5}, t(5)},
                    {{0, 8}, t(8)}, {{4, 10}, t(10)}});
    // Above 8 the codes are wider than any palette index needs: giflib stops there, other readers
    // do not, and photos are written so.
    const QList<std::pair<int, const char *>> codeSizes{{2, "gif of LZW minimum code size 2"}, {8, "gif of LZW minimum code size 8"},
                                                       {9, "gif of LZW minimum code size 9"}, {11, "gif of LZW minimum code size 11"}};
    for (const auto &[codeSize, row] : codeSizes) {
        const int colours = codeSize == 2 ? 4 : 256;
        shown(row, gifOf({16, 8}, colourTable(0, colours), {{{0, 0, 16, 8}, [=](int x, int y) { return (x * 16 + y * 3) % colours; }, -1, -1, 0, {}, codeSize}}),
              {16, 8}, {{{0, 0}, t(0)}, {{5, 2}, t(86 % colours)}, {{15, 7}, t((240 + 21) % colours)}});
    }

    // Pictures whose first image is whole, with something wrong after it: shown as other
    // readers show them.
    const QByteArray whole = gif(40, 40);
    const QList<Probe> wholeProbes{{{0, 0}, c(0)}, {{1, 0}, c(1)}, {{39, 39}, c(1)}};
    shown("gif without a trailer", whole.left(whole.size() - 1), {40, 40}, wholeProbes);
    shown("gif with a stray byte after its trailer", whole + '\n', {40, 40}, wholeProbes);
    shown("gif with a stray byte before its trailer", whole.left(whole.size() - 1) + '\0' + char(0x3b), {40, 40}, wholeProbes);
    QByteArray unclosed = whole;
    unclosed.remove(unclosed.size() - 2, 1);
    shown("gif whose image lacks its closing empty block", unclosed, {40, 40}, wholeProbes);
    shown("gif whose image lacks its closing empty block and its trailer", unclosed.left(unclosed.size() - 1), {40, 40}, wholeProbes);

    // Animations: the first frame is shown, whatever follows it.
    const QSize screen(12, 12);
    const QList<QRgb> palette = colourTable(0, 8);
    const GifImage checks{{0, 0, 12, 12}, [](int x, int y) { return (x / 4 + y / 4) % 2; }, 10};
    const QList<Probe> checkProbes{{{0, 0}, t(0)}, {{4, 0}, t(1)}, {{4, 4}, t(0)}, {{11, 11}, t(0)}, {{11, 7}, t(1)}};
    const GifImage stripes{{0, 0, 12, 12}, [](int x, int) { return 2 + x % 2; }, 10};
    shown("animated gif", gifOf(screen, palette, {checks, stripes}), screen, checkProbes);
    const qsizetype second = gifImageStart(screen, palette, {checks});
    shown("animated gif whose second frame is cut short", gifOf(screen, palette, {checks, stripes}).left(second + 60), screen, checkProbes);
    GifImage damaged = stripes;
    damaged.pixel = [](int x, int y) { return x == 5 && y == 5 ? -1 : 2 + x % 2; };
    shown("animated gif whose second frame is damaged", gifOf(screen, palette, {checks, damaged}), screen, checkProbes);
    GifImage beyond = stripes;
    beyond.rect = {6, 6, 12, 12};
    shown("animated gif whose second frame lies beyond its screen", gifOf(screen, palette, {checks, beyond}), screen, checkProbes);

    // Pictures of several images with no delay between them, composed on the logical screen.
    const QSize tiled(20, 10);
    QList<GifImage> tiles;
    QList<Probe> tileProbes;
    for (int i = 0; i < 4; ++i) {
        const QPoint at(10 * (i % 2), 5 * (i / 2));
        tiles.append({{at, QSize(10, 5)}, [](int x, int y) { return (x + y) % 4; }, 0, -1, 0, colourTable(i + 1, 4), 2});
        tileProbes += QList<Probe>{{at, tableColour(i + 1, 0)}, {at + QPoint(1, 0), tableColour(i + 1, 1)}, {at + QPoint(3, 4), tableColour(i + 1, 3)}};
    }
    shown("gif of four tiles with no delay, each with its colour table", gifOf(tiled, {}, tiles), tiled, tileProbes);
    QList<GifImage> plainTiles = tiles;
    for (GifImage &tile : plainTiles)
        tile.delay = -1;
    shown("gif of four tiles with no graphic control extension", gifOf(tiled, {}, plainTiles), tiled, tileProbes);
    // A broken download: the tiles that came whole are shown, the screen is empty where the
    // last one was to go (transparent: there is no global colour table).
    QList<Probe> threeTiles = tileProbes.mid(0, 9);
    threeTiles += QList<Probe>{{{10, 5}, Transparent}, {{19, 9}, Transparent}};
    shown("gif of four tiles whose last tile is cut short",
          gifOf(tiled, {}, tiles).left(gifImageStart(tiled, {}, tiles.mid(0, 3)) + 40), tiled, threeTiles);
    QList<GifImage> lastDamaged = tiles;
    lastDamaged[3].pixel = [](int x, int y) { return x == 3 && y == 3 ? -1 : (x + y) % 4; };
    shown("gif of four tiles whose last tile is damaged", gifOf(tiled, {}, lastDamaged), tiled, threeTiles);

    const QSize small(8, 8);
    const GifImage ground{{0, 0, 8, 8}, [](int, int) { return 1; }, 0};
    auto solid = [](QRect rect, int index, int delay) { return GifImage{rect, [=](int, int) { return index; }, delay}; };
    GifImage holes{{2, 2, 4, 4}, [](int x, int) { return x < 2 ? 5 : 3; }, 0, 5};
    shown("gif tile with transparent pixels over an earlier image", gifOf(small, palette, {ground, holes}), small,
          {{{0, 0}, t(1)}, {{2, 2}, t(1)}, {{3, 5}, t(1)}, {{4, 2}, t(3)}, {{5, 5}, t(3)}, {{6, 6}, t(1)}});
    GifImage cleared = ground;
    cleared.disposal = 2;
    // Restored to the background colour of the screen (index 2): the image had no transparency.
    shown("gif image disposed to the background before the next", gifOf(small, palette, {cleared, solid({0, 0, 4, 4}, 3, 0)}, 2), small,
          {{{0, 0}, t(3)}, {{3, 3}, t(3)}, {{4, 0}, t(2)}, {{7, 7}, t(2)}});
    GifImage kept = ground;
    kept.disposal = 1;
    GifImage passing = solid({0, 0, 4, 4}, 3, 0);
    passing.disposal = 3;
    shown("gif image that restores what lay under it", gifOf(small, palette, {kept, passing, solid({4, 4, 4, 4}, 4, 0)}), small,
          {{{0, 0}, t(1)}, {{3, 3}, t(1)}, {{4, 4}, t(4)}, {{7, 7}, t(4)}, {{7, 0}, t(1)}});
    shown("gif composed up to the first image with a delay",
          gifOf(small, palette, {ground, solid({0, 0, 4, 4}, 3, 50), solid({4, 4, 4, 4}, 4, 0)}), small,
          {{{0, 0}, t(3)}, {{3, 3}, t(3)}, {{4, 4}, t(1)}, {{7, 7}, t(1)}});
    GifImage first = ground;
    first.delay = -1;
    shown("gif tile reaching past its screen", gifOf(small, palette, {first, solid({4, 4, 8, 8}, 3, 0)}), small,
          {{{0, 0}, t(1)}, {{3, 3}, t(1)}, {{4, 4}, t(3)}, {{7, 7}, t(3)}, {{7, 3}, t(1)}});
    shown("gif whose second image has no pixels", gifOf(small, palette, {first, solid({2, 2, 0, 4}, 3, 0), solid({4, 4, 4, 4}, 4, 0)}), small,
          {{{0, 0}, t(1)}, {{2, 2}, t(1)}, {{4, 4}, t(4)}});
    // A second image far larger than the screen, with the pixels of a 2 x 2 one: left out.
    QByteArray claiming = gifOf(small, palette, {first, solid({0, 0, 2, 2}, 3, -1)});
    const qsizetype claimAt = gifImageStart(small, palette, {first});
    set16(claiming, int(claimAt) + 5, 60000);
    set16(claiming, int(claimAt) + 7, 60000);
    shown("gif whose second image claims 60000 x 60000", claiming, small, {{{0, 0}, t(1)}, {{7, 7}, t(1)}});

    shown("bmp", bmp(5, 4), {5, 4}, {{{0, 0}, blue}, {{4, 3}, blue}}, QStringLiteral("p.bmp"));
    shown("bmp named .gif", bmp(5, 4), {5, 4}, {{{0, 0}, blue}, {{4, 3}, blue}});

    // Pictures that cannot be shown: the first image cut short, damaged or off the screen,
    // bombs beyond Qt's allocation limit, files that are not pictures.
    refused("gif cut in half", whole.left(whole.size() / 2));
    // Cut in the image data just after a pixel of value 0x3b, the trailer's byte.
    const QByteArray semicolons = gif(16, 16, [](int x, int y) { return y < 8 ? x % 2 : 0x3b; });
    refused("gif cut after a pixel of value 0x3b", semicolons.left(semicolons.indexOf(char(0x3b), 13 + 384 + 11) + 1));
    refused("gif header only", whole.left(13));
    refused("gif cut in its colour table", whole.left(100));
    refused("gif with no image", gifOf(small, palette, {}));
    QByteArray huge = gif(2, 2);
    for (int at : {GifScreenWidthAt, GifScreenHeightAt, GifImageWidthAt, GifImageHeightAt})
        set16(huge, at, 20000);
    refused("gif claiming 20000 x 20000", huge);
    QByteArray canvas = gif(2, 2);
    set16(canvas, GifScreenWidthAt, 16000);
    set16(canvas, GifScreenHeightAt, 16000);
    refused("small gif on a 16000 x 16000 canvas", canvas);
    // Whole in its blocks, with the end code and the trailer, but with pixels for half the image.
    QByteArray half = gif(16, 8);
    set16(half, GifScreenHeightAt, 16);
    set16(half, GifImageHeightAt, 16);
    refused("gif whose pixel data covers half the image", half);
    refused("gif whose image holds a code its table lacks",
            gifOf(small, palette, {{{0, 0, 8, 8}, [](int x, int y) { return x == 4 && y == 6 ? -1 : 1; }}}));
    QList<GifImage> shortFirst = tiles;
    shortFirst[0].pixels = 25;
    refused("gif of four tiles whose first tile stops early", gifOf(tiled, {}, shortFirst));
    refused("gif of four tiles cut in its first tile", gifOf(tiled, {}, tiles).left(gifImageStart(tiled, {}, {}) + 30));
    QByteArray empty = gif(4, 4);
    set16(empty, GifImageWidthAt, 0);
    refused("gif whose image has no pixels", empty);
    // Codes of 13 bits: beyond what the format holds.
    refused("gif of LZW minimum code size 12",
            gifOf(small, palette, {{{0, 0, 8, 8}, [](int, int) { return 1; }, -1, -1, 0, {}, 12}}));
    QByteArray frame = gif(16, 16);
    set16(frame, GifImageWidthAt, 30000);
    set16(frame, GifImageHeightAt, 30000);
    refused("gif frame of 30000 x 30000 on a 16 x 16 screen", frame);
    QByteArray shifted = gif(16, 16);
    set16(shifted, GifImageLeftAt, 8);
    refused("gif frame reaching past the right of its screen", shifted);
    QByteArray offTiles = gifOf(tiled, {}, tiles);
    const int firstTile = int(gifImageStart(tiled, {}, {})) + 8; // past its graphic control extension
    set16(offTiles, firstTile + 3, 8);                           // its top
    refused("gif of four tiles whose first tile reaches below the screen", offTiles);
    refused("text named .gif", QByteArray("Это не рисунок, а текст.\r\n"));
    refused("empty file", QByteArray());
    const QByteArray goodBmp = bmp(8, 8);
    refused("bmp with most of its pixels missing", goodBmp.left(60), QStringLiteral("p.bmp"));
    refused("bmp with its last row missing", goodBmp.left(goodBmp.size() - 24), QStringLiteral("p.bmp"));
    refused("bmp header only", goodBmp.left(54), QStringLiteral("p.bmp"));
    QByteArray tall = goodBmp;
    set16(tall, 22, 30000);
    refused("bmp claiming more rows than it holds", tall, QStringLiteral("p.bmp"));
    QByteArray offset = goodBmp;
    set16(offset, 10, 60000);
    refused("bmp whose pixel data lies past its end", offset, QStringLiteral("p.bmp"));
#ifndef Q_OS_WIN
    rows.append({"fifo named .gif", "p.gif", {}, "fifo", {}, {}});
#endif
    rows.append({"folder named .gif", "p.gif", {}, "folder", {}, {}});
    rows.append({"missing file", "p.gif", {}, "missing", {}, {}});
    return rows;
}

inline QList<PictureCase> hostilePictures()
{
    QList<PictureCase> rows = pictureCases();
    rows.removeIf([](const PictureCase &p) { return p.shown(); });
    return rows;
}

inline QList<PictureCase> goodPictures()
{
    QList<PictureCase> rows = pictureCases();
    rows.removeIf([](const PictureCase &p) { return !p.shown(); });
    return rows;
}

// Puts a hostile picture at the path.
inline bool makePicture(const QString &path, const QByteArray &bytes, const QString &special)
{
    if (special == "fifo") {
#ifdef Q_OS_WIN
        return false; // Windows has no fifos in its folders: no row asks for one there
#else
        return ::mkfifo(QFile::encodeName(path).constData(), 0600) == 0;
#endif
    }
    if (special == "folder")
        return QDir().mkpath(path);
    if (special == "missing")
        return true;
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

} // namespace fixture
