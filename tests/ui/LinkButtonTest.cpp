// The link button and the bevel: the frame colour rule without widgets; then buttons on the
// offscreen platform, measured, pressed, hovered and rendered.

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QEnterEvent>
#include <QImage>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QVBoxLayout>

#include <memory>

#include "ui/widgets/ImageList.h"
#include "ui/widgets/LinkButton.h"
#include "ui/widgets/XBevels.h"

namespace qv {
namespace {

TEST(AdjustLinkColorTest, LightensOrDarkensByTheRule) {
    struct Case {
        QColor color;
        QColor expected;
    };
    const Case cases[] = {
        // Black: the step would be 96 * 5, past 255, so it turns to -96 and black stays black.
        {QColor(0, 0, 0), QColor(0, 0, 0)},
        {QColor(128, 128, 128), QColor(224, 224, 224)},
        // Light: 200 + 96 leaves the range, so darker; channels stop at 0.
        {QColor(200, 10, 10), QColor(104, 0, 0)},
        // Blue counts half: m = 127, a dark colour, one step of 96.
        {QColor(0, 0, 255), QColor(96, 96, 255)},
        // Below 97 the long step always passes 255, so every dark colour gets darker by 96.
        {QColor(96, 40, 0), QColor(0, 0, 0)},
        {QColor(100, 50, 20), QColor(196, 146, 116)},
    };
    for (const Case& c : cases) EXPECT_EQ(AdjustLinkColor(c.color, 96), c.expected) << c.color.name().toStdString();
}

// Whether image holds a pixel of exactly color: the solid middle of a glyph stroke.
bool HasPixel(const QImage& image, const QColor& color) {
    const QImage rgb = image.convertToFormat(QImage::Format_RGB32);
    for (int y = 0; y < rgb.height(); ++y) {
        const auto* line = reinterpret_cast<const QRgb*>(rgb.constScanLine(y));
        for (int x = 0; x < rgb.width(); ++x) {
            if ((line[x] & 0xFFFFFF) == (color.rgb() & 0xFFFFFF)) return true;
        }
    }
    return false;
}

class LinkButtonTest : public ::testing::Test {
protected:
    LinkButtonTest() : images(16, 16) {
        QImage square(16, 16, QImage::Format_ARGB32);
        square.fill(QColor(0, 0, 200));
        images.Add(square);
        images.Add(square);
        QFont big = window.font();
        big.setPixelSize(24);
        big.setBold(true);
        window.setFont(big);
        window.resize(300, 100);
        button = new TLinkButton(&window);
        button->SetCaption("Open a database");
        button->SetNormalColor(kNormal);
        button->SetHoverColor(kHover);
        window.show();
        QApplication::setActiveWindow(&window);
    }

    void Key(Qt::KeyboardModifiers modifiers) {
        QKeyEvent event(QEvent::KeyPress, Qt::Key_Space, modifiers, " ");
        QApplication::sendEvent(button, &event);
    }
    void Enter() {
        QEnterEvent event(QPointF(2, 2), QPointF(2, 2), QPointF(2, 2));
        QApplication::sendEvent(button, &event);
    }
    void Leave() {
        QEvent event(QEvent::Leave);
        QApplication::sendEvent(button, &event);
    }
    void Mouse(QEvent::Type type, QPoint at) {
        QMouseEvent event(type, at, button->mapToGlobal(at), Qt::LeftButton,
                          type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(button, &event);
    }

    static inline const QColor kNormal{255, 0, 0};
    static inline const QColor kHover{0, 160, 0};

    TImageList images;
    QWidget window;
    TLinkButton* button = nullptr;
};

TEST_F(LinkButtonTest, MeasuresCaptionAndImage) {
    const int m = button->FocusMargin();
    const QSize captionOnly = button->sizeHint();
    EXPECT_EQ(button->size(), captionOnly);
    const QSize text = button->TextSize();
    EXPECT_EQ(captionOnly, text + QSize(2 * m, 2 * m));

    button->SetImages(&images);
    button->SetImageIndex(1);
    EXPECT_EQ(button->sizeHint().width(), text.width() + 16 + 4 * m);
    EXPECT_EQ(button->size(), button->sizeHint());

    // No caption: exactly the image and the margins, with an empty text part.
    button->SetCaption("");
    EXPECT_EQ(button->sizeHint().width(), 16 + 2 * m);
    EXPECT_EQ(button->TextSize().width(), 0);
    EXPECT_GE(button->sizeHint().height(), 16 + 2 * m);

    // An image list that goes away takes the image with it.
    button->SetCaption("Open a database");
    auto owned = std::make_unique<TImageList>(16, 16);
    owned->Add(images.Image(0));
    button->SetImages(owned.get());
    button->SetImageIndex(0);
    owned.reset();
    EXPECT_EQ(button->Images(), nullptr);
    EXPECT_EQ(button->sizeHint(), captionOnly);
}

TEST_F(LinkButtonTest, WordWrapGrowsTheHeightForANarrowWidth) {
    button->SetCaption("Create a new database in the default folder");
    button->SetWordWrap(true);
    EXPECT_TRUE(button->hasHeightForWidth());
    EXPECT_GT(button->heightForWidth(120), button->heightForWidth(2000));
    // Too narrow for any text: the text part is empty, not negative.
    EXPECT_EQ(button->MeasureSize(1, 25).height(), 2 * button->FocusMargin());
}

TEST_F(LinkButtonTest, SpaceClicksAndShiftSpaceDoesNot) {
    QAction action("Open");
    int triggered = 0;
    int clicked = 0;
    QObject::connect(&action, &QAction::triggered, [&] { ++triggered; });
    QObject::connect(button, &TLinkButton::clicked, [&] { ++clicked; });
    button->SetAction(&action);
    EXPECT_EQ(button->Caption(), "Open");

    Key(Qt::NoModifier);
    EXPECT_EQ(triggered, 1);
    EXPECT_EQ(clicked, 1);
    for (Qt::KeyboardModifiers modifiers : {Qt::ShiftModifier, Qt::ControlModifier, Qt::AltModifier}) Key(modifiers);
    EXPECT_EQ(triggered, 1);

    // A click is a press and a release on the button; releasing elsewhere cancels it.
    Mouse(QEvent::MouseButtonPress, QPoint(3, 3));
    EXPECT_TRUE(button->MouseDown());
    EXPECT_TRUE(button->hasFocus());
    Mouse(QEvent::MouseButtonRelease, QPoint(3, 3));
    EXPECT_EQ(clicked, 2);
    Mouse(QEvent::MouseButtonPress, QPoint(3, 3));
    Mouse(QEvent::MouseButtonRelease, QPoint(-50, 3));
    EXPECT_FALSE(button->MouseDown());
    EXPECT_EQ(clicked, 2);

    // The action's state reaches the button: a disabled action's button does not click.
    action.setEnabled(false);
    EXPECT_FALSE(button->isEnabled());
    button->Click();
    EXPECT_EQ(clicked, 2);
}

TEST_F(LinkButtonTest, ActionLendsItsImageWhileTheButtonShowsIt) {
    button->SetImages(&images);
    QAction action("Open");
    action.setProperty(kActionImageIndex, 0);
    button->SetAction(&action);
    EXPECT_EQ(button->ImageIndex(), 0);
    action.setProperty(kActionImageIndex, 1);
    EXPECT_EQ(button->ImageIndex(), 1);

    // An image of the button's own is not overwritten by a later change of the action's.
    button->SetImageIndex(-1);
    action.setProperty(kActionImageIndex, 0);
    EXPECT_EQ(button->ImageIndex(), -1);

    // Filling defaults keeps the button's own image; a plain assignment takes the action's.
    QAction other("Other");
    other.setProperty(kActionImageIndex, 1);
    button->SetImageIndex(0);
    button->SetAction(&other, true);
    EXPECT_EQ(button->ImageIndex(), 0);
    button->SetAction(nullptr);
    button->SetAction(&other);
    EXPECT_EQ(button->ImageIndex(), 1);
}

TEST_F(LinkButtonTest, ColoursFollowHoverAndTheEnabledState) {
    int entered = 0;
    int left = 0;
    button->OnMouseEnter = [&] { ++entered; };
    button->OnMouseLeave = [&] { ++left; };
    QImage shot = button->grab().toImage();
    EXPECT_TRUE(HasPixel(shot, kNormal));
    EXPECT_FALSE(HasPixel(shot, kHover));

    Enter();
    EXPECT_EQ(entered, 1);
    EXPECT_TRUE(button->Hovering());
    EXPECT_EQ(button->cursor().shape(), Qt::PointingHandCursor);
    shot = button->grab().toImage();
    EXPECT_TRUE(HasPixel(shot, kHover));
    EXPECT_FALSE(HasPixel(shot, kNormal));

    Leave();
    EXPECT_EQ(left, 1);
    EXPECT_EQ(button->cursor().shape(), Qt::ArrowCursor);
    EXPECT_TRUE(HasPixel(button->grab().toImage(), kNormal));

    // Disabled: grey text whether or not the mouse is over it.
    button->setEnabled(false);
    Enter();
    shot = button->grab().toImage();
    EXPECT_FALSE(HasPixel(shot, kHover));
    EXPECT_FALSE(HasPixel(shot, kNormal));
    EXPECT_TRUE(HasPixel(shot, button->palette().color(QPalette::Disabled, QPalette::WindowText)));
}

TEST_F(LinkButtonTest, DisabledImageIsGreyed) {
    button->SetCaption("");
    button->SetImages(&images);
    button->SetImageIndex(0);
    const QPoint inside(button->FocusMargin() + 8, button->FocusMargin() + 8);
    EXPECT_EQ(button->grab().toImage().pixelColor(inside), QColor(0, 0, 200));
    button->setEnabled(false);
    const QColor greyed = button->grab().toImage().pixelColor(inside);
    EXPECT_NE(greyed, QColor(0, 0, 200));
    EXPECT_LT(std::abs(greyed.red() - greyed.blue()), 40) << greyed.name().toStdString();
}

TEST(XBevelTest, FrameAndLineStandOutFromTheirBackground) {
    QWidget parent;
    QPalette palette = parent.palette();
    palette.setColor(QPalette::Window, QColor(200, 100, 50));
    parent.setPalette(palette);
    parent.setAutoFillBackground(true);
    parent.resize(120, 80);
    auto* bevel = new TXBevel(&parent);
    EXPECT_EQ(bevel->Shape(), TBevelShape::bsFrame);
    bevel->setGeometry(10, 10, 100, 60);
    auto* line = new TBevel(&parent, TBevelShape::bsTopLine);
    line->setGeometry(10, 75, 100, 2);
    parent.show();
    const QImage shot = parent.grab().toImage();
    // The style may shade what it frames; the edge must stand out from the middle all the same.
    const QColor middle = shot.pixelColor(60, 40);
    int edge = 0;
    for (int x = 20; x < 100; ++x) edge += shot.pixelColor(x, 10) != middle || shot.pixelColor(x, 11) != middle;
    EXPECT_GT(edge, 70);
    const QColor background = shot.pixelColor(5, 75);
    EXPECT_NE(shot.pixelColor(60, 75), background);
}

}  // namespace
}  // namespace qv
