/*
 * Builds the common parts of the program's windows from plain data: fonts, palettes, labels, rows
 * of bitmap buttons and the draggable title strip. A window passes layout tables in and gets
 * widget pointers back, while Qt's parent-child tree owns what was made. Besides the constants
 * below, the functions share no state. BuildTitleStrip leans on SetColors and MakeLabel, then
 * hands the finished list of handles to TTitleBarDrag. The remaining functions make text fit one
 * line, place a window, set up scaling and turn exceptions into messages.
 */
#include "WindowFrame.h"

#include "ComPort.h"
#include "FontUtils.h"
#include "MireltoApplication.h"
#include "PictureLabel.h"
#include "TitleBarDrag.h"

#include <QFrame>
#include <QGuiApplication>
#include <QLabel>
#include <QPixmap>
#include <QScreen>
#include <QWidget>

#include <exception>
#include <memory>

const QColor TWindowFrame::WindowColor(35, 35, 35);
const QColor TWindowFrame::ComboColor(116, 116, 116);
const QString TWindowFrame::FontFamily = QStringLiteral("Titillium Web");

QFont TWindowFrame::CellFont(int cellHeight, bool bold)
{
    return FontForCellHeight(FontFamily, cellHeight, bold);
}

QFont TWindowFrame::DefaultFont()
{
    QFont font(QStringLiteral("Tahoma"));
    // A size in pixels, unlike one in points, does not change with the screen's DPI, which suits
    // windows laid out in pixels.
    font.setPixelSize(11);
    return font;
}

void TWindowFrame::SetColors(QWidget *w, const QColor &text, const QColor &back)
{
    QPalette pal = w->palette();
    // A palette keeps separate colours for each group, so a group left out would show its old
    // colours once the window loses focus or the widget is disabled.
    for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
            pal.setColor(group, role, text);
        for (auto role : {QPalette::Window, QPalette::Base, QPalette::Button})
            pal.setColor(group, role, back);
    }
    w->setPalette(pal);
}

void TWindowFrame::FillWith(QWidget *w, const QColor &back)
{
    QPalette pal = w->palette();
    pal.setColor(QPalette::Window, back);
    w->setPalette(pal);
    // A plain child widget does not paint its Window colour by itself; without this the parent
    // would show through.
    w->setAutoFillBackground(true);
}

QLabel *TWindowFrame::MakeLabel(QWidget *parent, const QString &name, const QString &caption, const QRect &place,
                                int cellHeight, bool bold)
{
    auto *label = new QLabel(parent);
    label->setObjectName(name);
    // Otherwise QLabel guesses the format, and a caption that looks like HTML would be shown as
    // rich text.
    label->setTextFormat(Qt::PlainText);
    label->setFont(CellFont(cellHeight, bold));
    QPalette pal = label->palette();
    pal.setColor(QPalette::WindowText, Qt::white);
    label->setPalette(pal);
    label->setText(caption);
    // A size counts as empty when either side is zero or less, so a place of 50 x 0 also shrinks
    // to the text. The font and text are set before this because adjustSize measures them.
    if (place.size().isEmpty()) {
        label->move(place.topLeft());
        label->adjustSize();
    } else {
        label->setGeometry(place);
    }
    return label;
}

void TWindowFrame::BuildButtons(QWidget *owner, const QList<TButtonRow> &rows)
{
    for (const TButtonRow &row : rows) {
        auto *button = new TSimpleBitmapButton(owner);
        button->setObjectName(QLatin1String(row.name));
        for (const QString &image : row.images)
            button->AddImage(image);
        button->SetOnClick(row.onClick);
        button->setGeometry(row.place);
        if (!row.caption.isEmpty())
            button->SetText(row.caption);
        if (row.parent && row.parent != owner) {
            button->setParent(row.parent);
            // A widget given a new parent is hidden until shown; the
            // parent may already be on screen.
            button->show();
        }
        // The row may name a pointer variable to receive the button; a null field means the caller
        // doesn't need it.
        if (row.field)
            *row.field = button;
    }
}

TWindowFrame::TTitleStrip TWindowFrame::BuildTitleStrip(QWidget *window, const TTitleStripLayout &layout)
{
    TTitleStrip strip;
    strip.panel = new QFrame(window);
    strip.panel->setObjectName(QLatin1String(layout.panelName));
    strip.panel->setFrameShape(QFrame::NoFrame);
    strip.panel->setGeometry(layout.panel);
    SetColors(strip.panel, Qt::white, WindowColor);
    strip.panel->setAutoFillBackground(true);

    auto *emblem = new TPictureLabel(strip.panel);
    strip.emblem = emblem;
    strip.emblem->setObjectName(QLatin1String(layout.emblemName));
    strip.emblem->setGeometry(layout.emblem);
    strip.emblem->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    try {
        emblem->SetPicture(QLatin1String(layout.emblemPicture));
    } catch (const EImageResourceError &) {
        // The emblem is decoration: the strip works without it.
    }

    const auto makeSpace = [&] {
        strip.space = new QLabel(strip.panel);
        strip.space->setObjectName(QLatin1String(layout.spaceName));
        strip.space->setGeometry(layout.space);
    };
    // Made before the captions, the strip lies behind them.
    if (layout.spaceName && !layout.spaceInFront)
        makeSpace();
    for (const TCaption &c : layout.captions) {
        QLabel *caption = MakeLabel(strip.panel, QLatin1String(c.name), c.text, c.place, c.cellHeight, c.bold);
        if (layout.opaqueCaptions) {
            SetColors(caption, Qt::white, WindowColor);
            caption->setAutoFillBackground(true);
        }
        strip.captions.append(caption);
    }
    if (layout.spaceName && layout.spaceInFront) {
        makeSpace();
        strip.space->raise();
    }

    // Points of a drag are measured from the space label if there is one, else from the panel.
    // Captions join the handles unless the space lies in front and takes the pointer itself: three
    // captions without a space give four handles, with a space in front just one.
    strip.strip = strip.space ? static_cast<QWidget *>(strip.space) : strip.panel;
    strip.handles.append(strip.strip);
    if (!(strip.space && layout.spaceInFront)) {
        for (QLabel *caption : std::as_const(strip.captions))
            strip.handles.append(caption);
    }
    if (layout.moveCursor) {
        for (QWidget *handle : std::as_const(strip.handles))
            handle->setCursor(Qt::SizeAllCursor);
        for (QLabel *caption : std::as_const(strip.captions))
            caption->setCursor(Qt::SizeAllCursor);
    }
    // The window owns the helper as its QObject parent, so no pointer is kept. The handles must be
    // complete by now, since the constructor installs its event filter on them.
    new TTitleBarDrag(window, {strip.strip, strip.handles, Qt::AllButtons});
    return strip;
}

// Swaps each control character or line separator for one visible symbol, so the length and
// positions stay the same: a tab (0x09) becomes 0x2409, a line feed (0x0A) becomes 0x240A.
QString TWindowFrame::OneLine(const QString &text)
{
    QString line;
    line.reserve(text.size());
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if (u < 0x20)
            line.append(QChar(char16_t(0x2400 + u))); // the "control pictures" block
        else if (u == 0x7f)
            line.append(QChar(char16_t(0x2421)));
        else if (u == 0x2028 || u == 0x2029 || u == 0x85)
            line.append(QChar(char16_t(0x2424)));     // a new-line symbol
        else
            line.append(c);
    }
    return line;
}

void TWindowFrame::CentreOnScreen(QWidget *window)
{
    QScreen *screen = window->screen();
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    if (!screen)
        return;
    const QRect s = screen->geometry();
    // The window needs its final size first. On a 1920 x 1080 screen at (0, 0), an 800 x 600
    // window goes to (560, 240); adding the screen's own origin keeps it on that screen when there
    // are several.
    window->move(s.x() + (s.width() - window->width()) / 2, s.y() + (s.height() - window->height()) / 2);
}

// Has to run before the application object is made, because Qt reads the variable while
// constructing it. A non-empty value from the environment is kept.
void TWindowFrame::PrepareApplication()
{
    // The windows are laid out in pixels and are not scaled with the desktop.
    // Where the environment asks for scaling, the pictures follow the
    // screen's ratio (TPictureSet).
    if (qEnvironmentVariableIsEmpty("QT_ENABLE_HIGHDPI_SCALING"))
        qputenv("QT_ENABLE_HIGHDPI_SCALING", "0");
}

// Keeps exceptions of an event handler from escaping into Qt's event loop, which doesn't support
// them. An empty onPortError sends port errors to the general message. Exceptions not derived from
// the two caught types still pass through, as does one thrown by onPortError itself.
void TWindowFrame::RunGuarded(const std::function<void()> &handler,
                              const std::function<void(const QString &message)> &onPortError)
{
    try {
        handler();
    } catch (const EComPortError &e) {
        if (onPortError)
            onPortError(e.Message());
        else
            ShowApplicationError(e.Message());
    } catch (const std::exception &e) {
        ShowApplicationError(QString::fromUtf8(e.what()));
    }
}
