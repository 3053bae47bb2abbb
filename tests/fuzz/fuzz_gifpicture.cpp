// Fuzzes the GIF decoder. Any bytes give a picture or a fault, never a crash or a hang: a picture
// is an ARGB32 image within the allocation limit, a fault comes with no picture.

#include <gifpicture.h>

#include <QBuffer>
#include <QImageReader>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

// Small, so that each run stays quick: a screen of 1 MB at most, and the decoding bounded with it.
constexpr int LimitMb = 1;

void check(bool ok, const char *what)
{
    if (!ok) {
        std::fprintf(stderr, "GIF picture fuzzer: %s\n", what);
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    QImageReader::setAllocationLimit(LimitMb);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char *>(data), qsizetype(size));
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    const forms::GifPicture picture = forms::decodeGifPicture(buffer);
    if (picture.fault != forms::GifFault::None) {
        check(picture.image.isNull(), "a fault came with a picture");
        return 0;
    }
    check(!picture.image.isNull(), "no fault and no picture");
    check(picture.image.format() == QImage::Format_ARGB32, "a picture that is not ARGB32");
    check(picture.image.sizeInBytes() <= qsizetype(LimitMb) * 1024 * 1024, "a picture beyond the allocation limit");
    return 0;
}
