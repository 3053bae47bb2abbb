#pragma once
// The picture a GIF file shows first, decoded here rather than by Qt or giflib. Qt's reader shows a
// first image whose data stops early, black where pixels are missing; giflib refuses whole files
// for what lies after the first picture and LZW code sizes above 8, which browsers and other
// readers show. Here only what is drawn counts:
//
// - The first image must be whole (every pixel decoded from valid codes) and lie on the logical
//   screen (a screen of no width or height takes the first image's).
// - Images that have no delay (a graphic control extension with a delay of 0, or none) are
//   followed by the next: each is drawn on the screen where it lies, with its transparency, after
//   the one before has been disposed of as it asks, up to the first image that has a delay. That
//   is how a GIF holds more than 256 colours, in tiles.
// - Past the first image, the picture ends at the trailer, the end of the file, or the first block
//   that cannot be read whole; an image that is cut short or damaged there is left out, one that
//   reaches past the screen is cut to it.
// - The screen must fit in QImageReader's allocation limit. The images drawn hold together no more
//   pixels than that limit's worth or four screens, whichever is more (each image counted at
//   4,096 pixels at least), so a file of endless images with no delay is shown only as far as that.

#include <QImage>

class QIODevice;

namespace forms {

enum class GifFault {
    None,
    NotAGif,           // no GIF header
    TooLarge,          // the logical screen beyond the allocation limit
    FirstImageBroken,  // no first image, or one cut short or holding invalid codes
    FirstImageOffScreen,
};

struct GifPicture
{
    QImage image; // ARGB32, the size of the logical screen; null when the picture has a fault
    GifFault fault = GifFault::None;
};

// Reads the GIF from the device's current position.
GifPicture decodeGifPicture(QIODevice &device);

} // namespace forms
