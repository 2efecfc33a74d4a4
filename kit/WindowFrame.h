#pragma once

#include "MireltoControls.h"

#include <QColor>
#include <QFont>
#include <QList>
#include <QRect>
#include <QString>
#include <QStringList>

#include <functional>

class QFrame;
class QLabel;
class QWidget;

// What the three windows (manager, wizard, upgrade tool) share of their
// frame: the colours, the fonts given by their character cell, the label,
// panel and bitmap-button builders, the start-up settings and the one way a
// handler is run so that a port error reaches the user instead of Qt.
class TWindowFrame
{
public:
    static const QColor WindowColor;   // the dark ground of every window
    static const QColor ComboColor;    // ground of the port lists
    static const QString FontFamily;   // "Titillium Web"

    // "Titillium Web" whose character cell (ascent + descent) is
    // `cellHeight` pixels: what a positive font height means in the layouts.
    static QFont CellFont(int cellHeight, bool bold = false);
    // The windows' default text font: "Tahoma" with a character height of 11
    // pixels. A character height leaves out the internal leading, so it is
    // the em size Qt calls the pixel size, and needs no metrics to set. Where
    // Tahoma is missing, the font system's substitute stands in.
    static QFont DefaultFont();

    // Text colour and ground of a widget, in all colour groups' roles that
    // labels, combo boxes and panels use.
    static void SetColors(QWidget *w, const QColor &text, const QColor &back);
    // An opaque ground of the given colour.
    static void FillWith(QWidget *w, const QColor &back);

    // A plain-text white label in the cell font. An empty size in `place`
    // sizes the label to its text at the place's top-left corner.
    static QLabel *MakeLabel(QWidget *parent, const QString &name, const QString &caption, const QRect &place,
                             int cellHeight, bool bold = false);

    // One bitmap button of a window's table, stored in `field`. It is built
    // under `owner` and given its images, click, place and caption first, and
    // moved into `parent` last, so that it is complete before a panel that
    // is already on screen shows it.
    struct TButtonRow
    {
        TSimpleBitmapButton **field;
        const char *name;
        QStringList images;   // normal, highlighted[, second pair]
        TNotifyEvent onClick;
        QRect place;
        QString caption;      // empty: none
        QWidget *parent;
    };
    static void BuildButtons(QWidget *owner, const QList<TButtonRow> &rows);

    // A window's own title strip: a panel on the window's ground with an
    // emblem picture at the top left, the captions, and what the pointer
    // drags the window by, with the drag itself (any mouse button drags).
    // The three windows give their strip as data.
    struct TCaption
    {
        const char *name;
        QString text;
        QRect place;      // an empty size sizes the caption to its text
        int cellHeight;
        bool bold;
    };
    struct TTitleStripLayout
    {
        const char *panelName;
        QRect panel;
        const char *emblemName;
        const char *emblemPicture; // image resource; the strip works without it
        QRect emblem;
        QList<TCaption> captions;
        // A transparent strip on the panel that drags the window; nullptr:
        // the panel itself is the strip.
        const char *spaceName = nullptr;
        QRect space;
        // The strip lies in front of the captions and takes every press;
        // otherwise it lies behind them and a press on a caption drags too.
        bool spaceInFront = false;
        // Captions fill their ground with the window's colour.
        bool opaqueCaptions = false;
        // The strip and the captions show the four-way move pointer.
        bool moveCursor = false;
    };
    struct TTitleStrip
    {
        QFrame *panel = nullptr;
        QLabel *emblem = nullptr;
        QLabel *space = nullptr;      // nullptr when the panel is the strip
        QList<QLabel *> captions;     // in the layout's order
        QWidget *strip = nullptr;     // the drag handlers' points are in its coordinates
        QList<QWidget *> handles;     // widgets whose press starts a drag
    };
    static TTitleStrip BuildTitleStrip(QWidget *window, const TTitleStripLayout &layout);

    // Text that shows on one line whatever characters it holds: line and
    // paragraph breaks and other control characters are shown as their
    // visible stand-ins instead of breaking or vanishing.
    static QString OneLine(const QString &text);

    // Places a window in the middle of the screen it is on.
    static void CentreOnScreen(QWidget *window);

    // What must happen before the application object exists: the layouts
    // are in pixels and do not follow the desktop's scaling unless the
    // environment asks for it (QT_ENABLE_HIGHDPI_SCALING, QT_SCALE_FACTOR).
    static void PrepareApplication();

    // Runs a handler at the boundary where the window system called it. An
    // error of the serial port ends the handler there and goes to
    // `onPortError` (by default the application's standard error box); any
    // other error is shown in that box too. The window keeps the state the
    // handler left.
    static void RunGuarded(const std::function<void()> &handler,
                           const std::function<void(const QString &message)> &onPortError = {});
};
