#include "form.h"

#include "commandbutton.h"
#include "formaccessible.h"
#include "drivelist.h"
#include "filelist.h"
#include "fittingfont.h"
#include "folderlist.h"
#include "label.h"
#include "picture.h"
#include "picturebox.h"
#include "platform.h"
#include "textbox.h"
#include "units.h"
#include "windowhints.h"

#include <QAccessible>
#include <QGuiApplication>
#include <QPainter>
#include <QResizeEvent>
#include <QScreen>
#include <QStyleOptionButton>
#include <QStyleOptionComboBox>
#include <QTimer>
#include <QWindow>
#include <algorithm>

namespace forms {

namespace {

QWidget *createControl(const ControlDesign &c, QWidget *parent)
{
    switch (c.kind) {
    case ControlKind::Label:
        return new Label(c, parent);
    case ControlKind::CommandButton:
        return new CommandButton(c, parent);
    case ControlKind::TextBox:
        return new TextBox(c, parent);
    case ControlKind::PictureBox:
    case ControlKind::Image:
        return new PictureBox(c, parent);
    case ControlKind::DriveList:
        return new DriveList(parent);
    case ControlKind::FolderList:
        return new FolderList(parent);
    case ControlKind::FileList:
        return new FileList(c.pattern, parent);
    }
    return nullptr;
}

// Qt's windows platform: the frame is Windows' own, known as soon as the native window exists.
bool onWindowsPlatform()
{
    return QGuiApplication::platformName() == QStringLiteral("windows");
}

Qt::WindowFlags flagsOf(const FormDesign &d)
{
    Qt::WindowFlags f = Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint;
    // A fixed border without a maximize button on Windows: no sizing frame (other platforms ignore
    // the hint). One that keeps its maximize button loses the sizing frame in applyWindowHints.
    if (d.border == Border::FixedSingle && !d.maxButton && onWindowsPlatform())
        f |= Qt::MSWindowsFixedSizeDialogHint;
    if (d.controlBox)
        f |= Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint;
    if (d.controlBox && d.minButton)
        f |= Qt::WindowMinimizeButtonHint;
    if (d.controlBox && d.maxButton)
        f |= Qt::WindowMaximizeButtonHint;
    return f;
}

// The texts of a control and the room its designed box leaves for each, as the style draws it.
// "over" holds the controls drawn over this one.
void addTexts(const ControlDesign &c, QWidget *w, const std::vector<QWidget *> &over, std::vector<BoxedText> &texts)
{
    switch (c.kind) {
    case ControlKind::Label: {
        // A control drawn over a label hides what lies under it: only the rest is room.
        auto *label = static_cast<Label *>(w);
        std::vector<QRect> covering;
        for (const QWidget *o : over)
            covering.push_back(o->geometry().translated(-label->pos()));
        if (!label->text().isEmpty())
            texts.push_back({label->text(), uncoveredRoom(label->contentsRect(), covering), label->wordWrap()});
        break;
    }
    case ControlKind::CommandButton: {
        auto *button = static_cast<CommandButton *>(w);
        QStyleOptionButton option;
        option.initFrom(button);
        option.rect = button->rect();
        option.text = button->text();
        // The caption is drawn centred on the button's face: across, within the style's padding;
        // up and down, anywhere inside the frame. (Windows' own style pads a 17-pixel button down
        // to 9 pixels, less than any dialog font's line, where Windows draws 8-point text.)
        const QRect contents = button->style()->subElementRect(QStyle::SE_PushButtonContents, &option, button);
        const int frame = button->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &option, button);
        texts.push_back({button->text(), QSize(contents.width(), button->height() - 2 * frame), false});
        break;
    }
    case ControlKind::TextBox: {
        // Whatever is typed scrolls sideways: only the height of a line has to fit.
        const QSize room = static_cast<TextBox *>(w)->lineRoom();
        if (room.isValid())
            texts.push_back({QStringLiteral("Й"), room, false});
        break;
    }
    case ControlKind::DriveList: {
        auto *combo = static_cast<DriveList *>(w);
        QStyleOptionComboBox option;
        option.initFrom(combo);
        option.rect = combo->rect();
        option.editable = false;
        option.frame = combo->hasFrame();
        const QRect room = combo->style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, combo);
        texts.push_back({QStringLiteral("/"), room.size(), false});
        break;
    }
    case ControlKind::FolderList:
    case ControlKind::FileList:
    case ControlKind::PictureBox:
    case ControlKind::Image:
        // Lists give their rows the height the font needs and scroll; pictures have no text.
        break;
    }
}

} // namespace

Form::Form(FormDesign design, QWidget *parent)
    : QWidget(parent), design_(std::move(design))
{
    static const bool accessible = (QAccessible::installFactory(formAccessibleFactory), true);
    Q_UNUSED(accessible);
    quietSystemErrorBoxes();
    setAttribute(Qt::WA_DeleteOnClose);
    setObjectName(design_.name);
    setWindowFlags(flagsOf(design_));
    setWindowTitle(design_.caption);
    if (!design_.icon.isEmpty())
        setWindowIcon(iconFromFile(design_.icon));
    if (!design_.cursor.isEmpty())
        setCursor(cursorFromFile(design_.cursor));
    QPalette pal = palette();
    if (design_.backColor) {
        pal.setColor(QPalette::Window, colorFromBgr(*design_.backColor));
        setAutoFillBackground(true);
    }
    if (design_.foreColor)
        pal.setColor(QPalette::WindowText, colorFromBgr(*design_.foreColor));
    setPalette(pal);

    const qreal d = dpi();
    resize(designedSize());
    if (design_.border == Border::FixedSingle && !design_.maxButton)
        setFixedSize(designedSize());

    std::vector<std::pair<int, QWidget *>> focusable;
    for (const ControlDesign &c : design_.controls) {
        QWidget *w = createControl(c, this);
        w->setObjectName(c.name);
        w->setGeometry(pixelRect(c.rect, d));
        controls_[c.name] = w;
        if (w->focusPolicy() != Qt::NoFocus)
            focusable.emplace_back(c.tabIndex, w);
    }
    // The desktop's font (on Windows the dialog font the designs were drawn for), made smaller
    // where the design's boxes leave too little room for it.
    // Each control is drawn over those made before it.
    std::vector<BoxedText> texts;
    std::vector<QWidget *> over;
    for (auto c = design_.controls.crbegin(); c != design_.controls.crend(); ++c) {
        QWidget *w = controls_[c->name];
        addTexts(*c, w, over, texts);
        over.push_back(w);
    }
    const QFont fitting = fittingFont(designFont(font()), texts, this);
    if (fitting != font())
        setFont(fitting);

    nameByLabels(this);
    std::stable_sort(focusable.begin(), focusable.end(),
                     [](const auto &a, const auto &b) { return a.first < b.first; });
    for (std::size_t i = 1; i < focusable.size(); ++i)
        setTabOrder(focusable[i - 1].second, focusable[i].second);
    if (!focusable.empty())
        focusable.front().second->setFocus();
}

Form::~Form() = default;

QWidget *Form::control(const QString &name) const
{
    auto it = controls_.find(name);
    return it == controls_.end() ? nullptr : it->second;
}

qreal Form::dpi() const
{
    return logicalDpiX() > 0 ? logicalDpiX() : 96.0;
}

QSize Form::designedSize() const
{
    return QSize(pixelsFromTwips(design_.clientWidth, dpi()), pixelsFromTwips(design_.clientHeight, dpi()));
}

void Form::showForm()
{
    if (!loaded_) {
        loaded_ = true;
        onLoad();
    }
    // On Windows the frame is known as soon as the native window exists, and the whole window is
    // centred at once. Under X11 it is not known before the window manager has framed the window:
    // the client area is centred now, and the whole window again once its frame has arrived.
    const bool frameKnownEarly = onWindowsPlatform();
    if (design_.placement == Placement::CenterScreen && !frameKnownEarly) {
        centreOnScreen(size());
        centrePending_ = true;
    }
    // The native window exists before it is mapped, so the window manager reads our hints at once.
    winId();
    if (design_.placement == Placement::CenterScreen && frameKnownEarly)
        centreOnScreen(size().grownBy(windowHandle()->frameMargins()));
    applyWindowHints(this, design_);
    show();
    applyWindowHints(this, design_);
}

void Form::centreOnScreen(QSize outer)
{
    QScreen *screen = this->screen() ? this->screen() : QGuiApplication::primaryScreen();
    if (!screen)
        return;
    const QRect avail = screen->availableGeometry();
    move(avail.x() + (avail.width() - outer.width()) / 2, avail.y() + (avail.height() - outer.height()) / 2);
}

void Form::unload()
{
    close();
}

void Form::takeFocus()
{
    activateWindow();
    raise();
    if (!focusWidget())
        setFocus();
}

float Form::outerWidthTwips() const
{
    return twipsFromPixels(outerWidth(this), dpi());
}

void Form::print(const QString &line)
{
    lines_.append(line);
    update();
    announceLastLine(this);
}

void Form::paintEvent(QPaintEvent *)
{
    if (lines_.isEmpty())
        return;
    QPainter p(this);
    p.setPen(palette().color(QPalette::WindowText));
    p.setFont(font());
    const QFontMetrics fm(font());
    for (int i = 0; i < lines_.size(); ++i) {
        const QRect r = lineRect(i);
        if (r.top() > height())
            break;
        p.drawText(r.left(), r.top() + fm.ascent(), lines_[i]);
    }
}

QRect Form::lineRect(int index) const
{
    const QFontMetrics fm(font());
    if (index < 0 || index >= lines_.size())
        return {};
    return QRect(0, index * fm.height(), fm.horizontalAdvance(lines_[index]), fm.height());
}

void Form::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    keepDesignedSize();
    raiseResize();
    checkOuterWidthLater();
}

void Form::moveEvent(QMoveEvent *event)
{
    QWidget::moveEvent(event);
    if (centrePending_ && isVisible() && frameGeometry() != geometry()) {
        centrePending_ = false;
        centreOnScreen(frameGeometry().size());
    }
    // The frame arrives after the first show: its width is part of the outer width.
    if (outerWidth(this) != lastOuterWidth_)
        raiseResize();
}

void Form::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::WindowStateChange) {
        raiseResize();
        checkOuterWidthLater();
    } else if (event->type() == QEvent::ActivationChange && isActiveWindow()) {
        onActivate();
    }
}

void Form::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    raiseResize();
}

bool Form::nativeEvent(const QByteArray &eventType, void *message, qintptr *result)
{
    // Windows' messages are MSG; the other platforms' events are refused by nothing.
    if (eventType == "windows_generic_MSG" && refuseNativeMessage(this, design_, message, result))
        return true;
    return QWidget::nativeEvent(eventType, message, result);
}

void Form::raiseResize()
{
    if (inResize_ || !isVisible())
        return;
    inResize_ = true;
    lastOuterWidth_ = outerWidth(this);
    onResize();
    inResize_ = false;
}

// A window manager may give a restored or resized window its new frame after the resize itself,
// and tells the window nothing then: no move, no resize. The outer width is looked at again a
// little later, and the controls laid out once more if it has changed.
void Form::checkOuterWidthLater()
{
    for (const int ms : {200, 1000}) {
        QTimer::singleShot(ms, this, [this] {
            if (outerWidth(this) != lastOuterWidth_)
                raiseResize();
        });
    }
}

// A fixed border that keeps its maximize button: the window manager must be free to maximize it,
// so dragging the border is undone here instead of being refused by size hints.
void Form::keepDesignedSize()
{
    if (design_.border != Border::FixedSingle || !design_.maxButton)
        return;
    QTimer::singleShot(0, this, [this] {
        if (windowState() & (Qt::WindowMaximized | Qt::WindowMinimized | Qt::WindowFullScreen))
            return;
        if (size() != designedSize())
            resize(designedSize());
    });
}

} // namespace forms
