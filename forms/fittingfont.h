#pragma once
// The designs were drawn for an 8-point system font at 96 dpi, and their boxes leave room for
// that font's line and no more. Whatever font the desktop sets, a window keeps its family but
// takes the largest size, no larger than the desktop's, at which every text fits the room its
// box leaves; a window may shrink some of its texts further the same way.

#include <QFont>
#include <QRect>
#include <QSize>
#include <QString>
#include <vector>

class QPaintDevice;

namespace forms {

struct BoxedText
{
    QString text;
    QSize box;        // pixels: the room the control leaves for its text
    bool wrap = true; // wrapped at word boundaries, or one line
};

// The room a text drawn from the top left of the box keeps where other rectangles lie over the box
// (controls drawn over it): cut short above, or to the left of, each one that reaches in, whichever
// leaves more. Empty when nothing is left.
QSize uncoveredRoom(const QRect &box, const std::vector<QRect> &over);

// Whether the text, wrapped at word boundaries to the box's width or on one line, fits the box.
bool fitsBox(const QFont &font, const BoxedText &t, const QPaintDevice *device = nullptr);

// The base font, or the same family made smaller step by step (half a point, or a pixel for a
// font sized in pixels) until every text fits; the smallest tried when none does.
QFont fittingFont(const QFont &base, const std::vector<BoxedText> &texts, const QPaintDevice *device = nullptr);

} // namespace forms
