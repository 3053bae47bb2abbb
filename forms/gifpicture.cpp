#include "gifpicture.h"

#include <QIODevice>
#include <QImageIOHandler>
#include <QImageReader>
#include <QRect>
#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <vector>

namespace forms {

namespace {

// The file a byte at a time, read in chunks.
class Bytes
{
public:
    explicit Bytes(QIODevice &device) : device_(device) {}

    // The next byte, or -1 at the end of the file.
    int next()
    {
        if (at_ == chunk_.size()) {
            chunk_ = device_.read(64 * 1024);
            at_ = 0;
            if (chunk_.isEmpty())
                return -1;
        }
        return quint8(chunk_[at_++]);
    }

    bool read(quint8 *to, int count)
    {
        for (int i = 0; i < count; ++i) {
            const int byte = next();
            if (byte < 0)
                return false;
            to[i] = quint8(byte);
        }
        return true;
    }

private:
    QIODevice &device_;
    QByteArray chunk_;
    qsizetype at_ = 0;
};

// The data of an extension or an image: blocks of a size byte and that many bytes, up to an
// empty block.
class Blocks
{
public:
    explicit Blocks(Bytes &bytes) : bytes_(&bytes) {}

    // The next byte of the data, or -1 at the empty block or the end of the file.
    int next()
    {
        while (left_ == 0) {
            if (state_ != Open)
                return -1;
            const int size = bytes_->next();
            if (size <= 0) {
                state_ = size == 0 ? Ended : CutShort;
                return -1;
            }
            left_ = size;
        }
        const int byte = bytes_->next();
        if (byte < 0) {
            state_ = CutShort;
            left_ = 0;
            return -1;
        }
        --left_;
        return byte;
    }

    // Reads on past the empty block; false when the file ends first.
    bool skipRest()
    {
        while (next() >= 0) {
        }
        return state_ == Ended;
    }

private:
    enum State { Open, Ended, CutShort };
    Bytes *bytes_;
    int left_ = 0;
    State state_ = Open;
};

int little16(const quint8 *at)
{
    return at[0] | at[1] << 8;
}

struct Palette
{
    std::array<QRgb, 256> colours{};
    int size = 0;

    QRgb operator[](int index) const { return index < size ? colours[std::size_t(index)] : qRgb(0, 0, 0); }
};

bool readPalette(Bytes &in, int size, Palette &palette)
{
    quint8 rgb[3 * 256];
    if (!in.read(rgb, 3 * size))
        return false;
    palette.size = size;
    for (int i = 0; i < size; ++i)
        palette.colours[std::size_t(i)] = qRgb(rgb[3 * i], rgb[3 * i + 1], rgb[3 * i + 2]);
    return true;
}

// What a graphic control extension says of the image after it.
struct Control
{
    int delay = 0; // hundredths of a second
    int transparent = -1;
    int disposal = 0;
};

enum Disposal { RestoreBackground = 2, RestorePrevious = 3 };

constexpr int MaxCodeSize = 11; // the largest minimum code size whose codes fit in 12 bits

struct Image
{
    QRect rect; // on the logical screen, which it may reach past
    bool interlaced = false;
    Palette colours;
    int codeSize = 0;
    Control control;
};

// The string table of the LZW decoder: each code beyond the literals is an earlier code's string
// and one more pixel.
struct LzwTable
{
    std::array<quint16, 4096> prefix, suffix, first, length, string;
};

// Decodes an image's data into `count` palette indices, given one by one to put() in the order
// of the file. False when the data ends or holds a code the table does not, before the last pixel.
template <typename Put>
bool decodeLzw(Blocks &data, int codeSize, qint64 count, LzwTable &t, Put &&put)
{
    if (count == 0)
        return true;
    const int clear = 1 << codeSize;
    const int end = clear + 1;
    for (int c = 0; c < clear; ++c) {
        t.prefix[c] = 0;
        t.suffix[c] = t.first[c] = quint16(c);
        t.length[c] = 1;
    }
    int width = codeSize + 1;
    int next = clear + 2;
    int previous = -1;
    quint32 bits = 0;
    int held = 0;
    qint64 done = 0;
    for (;;) {
        while (held < width) {
            const int byte = data.next();
            if (byte < 0)
                return false;
            bits |= quint32(byte) << held;
            held += 8;
        }
        const int code = int(bits & ((1u << width) - 1));
        bits >>= width;
        held -= width;
        if (code == clear) {
            width = codeSize + 1;
            next = clear + 2;
            previous = -1;
            continue;
        }
        if (code == end || (previous < 0 ? code > clear : code > next))
            return false;
        // The code's string into t.string; the code being defined is the previous string and
        // that string's first pixel.
        int n;
        int c = code;
        if (code == next) {
            n = t.length[previous] + 1;
            t.string[n - 1] = t.first[previous];
            c = previous;
        } else {
            n = t.length[code];
        }
        for (int i = t.length[c] - 1; i >= 0; --i) {
            t.string[i] = t.suffix[c];
            c = t.prefix[c];
        }
        if (previous >= 0 && next < 4096) {
            t.prefix[next] = quint16(previous);
            t.suffix[next] = t.string[0];
            t.first[next] = t.first[previous];
            t.length[next] = quint16(t.length[previous] + 1);
            if (++next >= (1 << width) && width < 12)
                ++width;
        }
        previous = code;
        const qint64 take = std::min<qint64>(n, count - done);
        for (int i = 0; i < take; ++i)
            put(t.string[i]);
        done += take;
        if (done == count)
            return true;
    }
}

// An image's pixels in the order of the file (its rows interlaced or not), kept where they fall
// inside `kept`, a part of the image's rectangle.
class ImagePixels
{
public:
    ImagePixels(const QRect &rect, const QRect &kept, bool interlaced)
        : width_(rect.width()), height_(rect.height()), interlaced_(interlaced),
          keptLeft_(kept.left() - rect.left()), keptTop_(kept.top() - rect.top()), keptWidth_(kept.width()),
          keptHeight_(kept.height()), indices_(std::size_t(kept.width()) * std::size_t(kept.height()))
    {
        startRow();
    }

    void put(quint16 index)
    {
        if (line_ && x_ >= keptLeft_ && x_ - keptLeft_ < keptWidth_)
            line_[x_ - keptLeft_] = index;
        if (++x_ == width_) {
            x_ = 0;
            nextRow();
        }
    }

    quint16 at(int x, int y) const { return indices_[std::size_t(y) * std::size_t(keptWidth_) + std::size_t(x)]; }

private:
    void nextRow()
    {
        static constexpr int starts[] = {0, 4, 2, 1};
        static constexpr int steps[] = {8, 8, 4, 2};
        if (!interlaced_) {
            ++row_;
        } else {
            row_ += steps[pass_];
            while (row_ >= height_ && pass_ < 3)
                row_ = starts[++pass_];
        }
        startRow();
    }

    void startRow()
    {
        const int y = row_ - keptTop_;
        line_ = y >= 0 && y < keptHeight_ && keptWidth_ > 0 ? indices_.data() + std::size_t(y) * std::size_t(keptWidth_) : nullptr;
    }

    int width_, height_;
    bool interlaced_;
    int keptLeft_, keptTop_, keptWidth_, keptHeight_;
    std::vector<quint16> indices_;
    int x_ = 0, row_ = 0, pass_ = 0;
    quint16 *line_ = nullptr;
};

class Decoder
{
public:
    explicit Decoder(QIODevice &device) : in_(device) {}

    GifPicture run()
    {
        quint8 header[13];
        if (!in_.read(header, 6) || (std::memcmp(header, "GIF87a", 6) != 0 && std::memcmp(header, "GIF89a", 6) != 0))
            return fault(GifFault::NotAGif);
        if (!in_.read(header + 6, 7))
            return fault(GifFault::FirstImageBroken);
        int screenWidth = little16(header + 6);
        int screenHeight = little16(header + 8);
        if ((header[10] & 0x80) && !readPalette(in_, 2 << (header[10] & 7), global_))
            return fault(GifFault::FirstImageBroken);
        backgroundIndex_ = header[11];

        Image image;
        if (!nextImage(image) || image.rect.isEmpty())
            return fault(GifFault::FirstImageBroken);
        // A screen of no size takes the first image's, as Qt shows it.
        if (screenWidth == 0)
            screenWidth = image.rect.right() + 1;
        if (screenHeight == 0)
            screenHeight = image.rect.bottom() + 1;
        const QRect screen(0, 0, screenWidth, screenHeight);
        if (!screen.contains(image.rect))
            return fault(GifFault::FirstImageOffScreen);
        if (!QImageIOHandler::allocateImage(screen.size(), QImage::Format_ARGB32, &canvas_))
            return fault(GifFault::TooLarge);
        const qint64 limitPixels = qint64(QImageReader::allocationLimit()) * 1024 * 1024 / 4;
        qint64 budget = std::max(limitPixels, 4 * qint64(screenWidth) * screenHeight);

        table_ = std::make_unique<LzwTable>();
        Blocks data(in_);
        ImagePixels pixels(image.rect, image.rect, image.interlaced);
        if (!decode(data, image, pixels))
            return fault(GifFault::FirstImageBroken);
        budget -= qint64(image.rect.width()) * image.rect.height();
        canvas_.fill(background(image));
        QImage saved;
        draw(image, image.rect, pixels, saved);

        // The images after it, as long as the one drawn last has no delay.
        QRect drawn = image.rect;
        while (image.control.delay == 0 && data.skipRest()) {
            Image following;
            if (!nextImage(following))
                break;
            // An image costs its pixels and the LZW table it starts, however few pixels it has.
            const qint64 cost = qint64(following.rect.width()) * following.rect.height() + 4096;
            if (cost > budget)
                break;
            budget -= cost;
            const QRect kept = following.rect.isEmpty() ? QRect() : following.rect & screen;
            Blocks followingData(in_);
            ImagePixels followingPixels(following.rect, kept, following.interlaced);
            if (!decode(followingData, following, followingPixels))
                break;
            dispose(image, drawn, saved);
            draw(following, kept, followingPixels, saved);
            image = following;
            drawn = kept;
            data = followingData;
        }
        return {canvas_, GifFault::None};
    }

private:
    static GifPicture fault(GifFault why) { return {{}, why}; }

    // Reads the blocks up to the next image and the image's own head (descriptor, colour table,
    // code size), with the graphic control extension before it. False at the trailer, the end of
    // the file, a block of no known kind, or a head cut short.
    bool nextImage(Image &image)
    {
        for (;;) {
            const int kind = in_.next();
            if (kind == 0x2c)
                break;
            if (kind != 0x21)
                return false;
            const int label = in_.next();
            if (label < 0)
                return false;
            Blocks blocks(in_);
            if (label == 0xf9) {
                int control[4];
                int n = 0;
                while (n < 4 && (control[n] = blocks.next()) >= 0)
                    ++n;
                if (n == 4) {
                    image.control.disposal = (control[0] >> 2) & 7;
                    image.control.transparent = (control[0] & 1) ? control[3] : -1;
                    image.control.delay = control[1] | control[2] << 8;
                }
            }
            if (!blocks.skipRest())
                return false;
        }
        quint8 descriptor[9];
        if (!in_.read(descriptor, 9))
            return false;
        image.rect = QRect(little16(descriptor), little16(descriptor + 2), little16(descriptor + 4), little16(descriptor + 6));
        image.interlaced = descriptor[8] & 0x40;
        if (descriptor[8] & 0x80) {
            if (!readPalette(in_, 2 << (descriptor[8] & 7), image.colours))
                return false;
        } else {
            image.colours = global_;
        }
        image.codeSize = in_.next();
        return image.codeSize >= 0 && image.codeSize <= MaxCodeSize;
    }

    bool decode(Blocks &data, const Image &image, ImagePixels &pixels)
    {
        const qint64 count = qint64(image.rect.width()) * image.rect.height();
        return decodeLzw(data, image.codeSize, count, *table_, [&](quint16 index) { pixels.put(index); });
    }

    // What the screen shows where an image is cleared: nothing under a transparent one, else the
    // screen's background colour (Qt's rule; browsers leave it transparent).
    QRgb background(const Image &image) const
    {
        if (image.control.transparent >= 0 || backgroundIndex_ >= global_.size)
            return qRgba(0, 0, 0, 0);
        return global_[backgroundIndex_];
    }

    // Draws the image's pixels inside `kept`; keeps what lay there first when the image asks for
    // it to be restored afterwards.
    void draw(const Image &image, const QRect &kept, const ImagePixels &pixels, QImage &saved)
    {
        if (image.control.disposal == RestorePrevious && image.control.delay == 0)
            saved = canvas_.copy(kept);
        for (int y = 0; y < kept.height(); ++y) {
            auto *line = reinterpret_cast<QRgb *>(canvas_.scanLine(kept.top() + y)) + kept.left();
            for (int x = 0; x < kept.width(); ++x) {
                const int index = pixels.at(x, y);
                if (index != image.control.transparent)
                    line[x] = image.colours[index];
            }
        }
    }

    void dispose(const Image &image, const QRect &drawn, const QImage &saved)
    {
        if (image.control.disposal == RestoreBackground) {
            const QRgb colour = background(image);
            for (int y = drawn.top(); y <= drawn.bottom(); ++y)
                std::fill_n(reinterpret_cast<QRgb *>(canvas_.scanLine(y)) + drawn.left(), drawn.width(), colour);
        } else if (image.control.disposal == RestorePrevious && !saved.isNull()) {
            for (int y = 0; y < drawn.height(); ++y)
                std::memcpy(reinterpret_cast<QRgb *>(canvas_.scanLine(drawn.top() + y)) + drawn.left(), saved.constScanLine(y),
                            std::size_t(drawn.width()) * sizeof(QRgb));
        }
    }

    Bytes in_;
    Palette global_;
    int backgroundIndex_ = 0;
    QImage canvas_;
    std::unique_ptr<LzwTable> table_;
};

} // namespace

GifPicture decodeGifPicture(QIODevice &device)
{
    return Decoder(device).run();
}

} // namespace forms
