// The window placement kept in a real settings.ini (the controller's TIniFile under the settings
// store), read back by a fresh file object each time, as the next start of the program would.

#include <gtest/gtest.h>

#include <QDialog>
#include <QDialogButtonBox>
#include <QGuiApplication>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

#include <memory>
#include <string>

#include "app/PwdMgrApp.h"
#include "base/IniFile.h"
#include "tests/support/DialogScript.h"
#include "tests/support/TempHome.h"
#include "tests/support/TempFolder.h"
#include "ui/widgets/FormEx.h"
#include "ui/platform/IniSettings.h"
#include "ui/mainwindow/MainForm.h"

namespace qv {
namespace {

// A dialog with a fixed size: TFormEx serves dialogs as well as the main window.
class FixedDialog final : public QDialog, public TFormEx {
public:
    FixedDialog() : TFormEx(static_cast<QWidget&>(*this)) {
        setObjectName(QStringLiteral("FixedDialog"));
        setFixedSize(300, 200);
    }
};

// A sizeable window of 200 x 100 client pixels.
class SizeableForm final : public QWidget, public TFormEx {
public:
    SizeableForm() : TFormEx(static_cast<QWidget&>(*this)) {
        setObjectName(QStringLiteral("Plain"));
        resize(200, 100);
    }
};

class FormExTest : public ::testing::Test {
protected:
    // A new start: the file read afresh.
    void Reopen() {
        m_settings.reset();
        m_ini = std::make_unique<TIniFile>(m_folder.File("settings.ini"));
        m_settings = std::make_unique<TIniSettings>(*m_ini);
    }
    std::string Stored(const char* section, const char* key) const {
        return TIniFile(m_folder.File("settings.ini")).ReadString(section, key, "(none)");
    }
    void Store(const char* section, const char* key, const char* value) {
        m_ini->WriteString(section, key, value);
        m_ini->UpdateFile();
        Reopen();
    }
    static QRect WorkArea() { return QGuiApplication::primaryScreen()->availableGeometry(); }

    // The main window binds itself to the controller: one in a private home.
    test::TempHome m_home;
    std::unique_ptr<TPwdMgrApp> m_app = CreateController<TPwdMgrApp>();
    test::TempFolder m_folder{"qvformex"};
    std::unique_ptr<TIniFile> m_ini = std::make_unique<TIniFile>(m_folder.File("settings.ini"));
    std::unique_ptr<TIniSettings> m_settings = std::make_unique<TIniSettings>(*m_ini);
};

TEST_F(FormExTest, FirstStartCentresAndClosingStoresThePlacement) {
    SizeableForm plain;
    plain.move(5, 6);
    EXPECT_FALSE(plain.LoadPosition(*m_settings));
    EXPECT_EQ(plain.SectionName(), "Plain");
    EXPECT_EQ(plain.pos(), QPoint(5, 6));
    EXPECT_EQ(plain.size(), QSize(200, 100));
    {
        TMainForm form(*m_settings);
        EXPECT_EQ(form.objectName(), "MainForm");
        EXPECT_EQ(form.windowTitle(), "Quorvane");
        EXPECT_EQ(form.SectionName(), "MainForm");
        EXPECT_EQ(form.Section().Count(), 0);
        EXPECT_EQ(form.frameGeometry().center(), WorkArea().center());

        form.show();
        form.move(40, 50);
        form.resize(420, 310);
        form.close();
    }
    EXPECT_EQ(Stored("MainForm", "Left"), "I40");
    EXPECT_EQ(Stored("MainForm", "Top"), "I50");
    EXPECT_EQ(Stored("MainForm", "Width"), "I420");
    EXPECT_EQ(Stored("MainForm", "Height"), "I310");
    EXPECT_EQ(Stored("MainForm", "State"), "I0");

    Reopen();
    TMainForm again(*m_settings);
    EXPECT_EQ(again.pos(), QPoint(40, 50));
    EXPECT_EQ(again.size(), QSize(420, 310));
    EXPECT_FALSE(again.isMaximized());
}

TEST_F(FormExTest, MaximisedReopensMaximisedAndRestoresToNormalBounds) {
    {
        TMainForm form(*m_settings);
        form.show();
        form.move(60, 70);
        form.resize(400, 300);
        form.SavePosition();
        form.showMaximized();
        form.close();
    }
    EXPECT_EQ(Stored("MainForm", "State"), "I2");
    EXPECT_EQ(Stored("MainForm", "Left"), "I60");
    EXPECT_EQ(Stored("MainForm", "Width"), "I400");

    Reopen();
    TMainForm form(*m_settings);
    form.show();
    EXPECT_TRUE(form.isMaximized());
    form.showNormal();
    EXPECT_EQ(form.pos(), QPoint(60, 70));
    EXPECT_EQ(form.size(), QSize(400, 300));
}

TEST_F(FormExTest, StoredBoundsAreKeptInsideTheWorkArea) {
    const QRect area = WorkArea();
    struct Case {
        const char* left;
        const char* top;
        const char* width;
        const char* height;
    };
    const Case cases[] = {
        {"I5000", "I-3000", "I300", "I200"},  // beyond the right edge, above the top
        {"I-900", "I4000", "I300", "I200"},   // left of the screen, below it
        {"I10", "I10", "I5000", "I4000"},     // a window larger than the area is cut to it
        {"Sabc", "S", "I300", "I200"},        // hand-edited junk keeps the current position
    };
    for (const Case& c : cases) {
        Store("MainForm", "Left", c.left);
        Store("MainForm", "Top", c.top);
        Store("MainForm", "Width", c.width);
        Store("MainForm", "Height", c.height);
        TMainForm form(*m_settings);
        EXPECT_TRUE(area.contains(form.frameGeometry())) << c.left << " " << c.top << " " << c.width;
        EXPECT_LE(form.width(), area.width());
    }
}

TEST_F(FormExTest, MinimisedIsStoredAsNormalWithTheLastNormalBounds) {
    TMainForm form(*m_settings);
    form.show();
    form.move(30, 40);
    form.resize(350, 250);
    form.SavePosition();
    form.showMinimized();
    form.move(0, 0);  // where a minimised window stands says nothing of its normal place
    form.SavePosition();
    EXPECT_EQ(Stored("MainForm", "State"), "I0");
    EXPECT_EQ(Stored("MainForm", "Left"), "I30");
    EXPECT_EQ(Stored("MainForm", "Top"), "I40");
}

TEST_F(FormExTest, WindowAtTheDefaultPositionIsCentredFromAStoredSize) {
    // A section with a size only: a window the program never placed is centred on the screen by
    // the size it has when loading, then takes the stored size. A placed one stays where it is.
    Store("Plain", "Width", "I400");
    Store("Plain", "Height", "I300");
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    SizeableForm form;
    ASSERT_TRUE(form.LoadPosition(*m_settings));
    const QPoint centred(screen.left() + (screen.width() - 200) / 2, screen.top() + (screen.height() - 100) / 2);
    EXPECT_EQ(form.pos(), centred);
    EXPECT_EQ(form.size(), QSize(400, 300));
    EXPECT_EQ(form.Section().ReadValue("Left", TVariant()), TVariant(centred.x()));

    SizeableForm placed;
    placed.move(15, 25);
    ASSERT_TRUE(placed.LoadPosition(*m_settings));
    EXPECT_EQ(placed.pos(), QPoint(15, 25));
    EXPECT_EQ(placed.Section().IndexOfName("Left"), -1);
}

TEST_F(FormExTest, FixedSizeDialogKeepsItsSizeAndSavesUnderAnotherName) {
    Store("Options", "Left", "I20");
    Store("Options", "Top", "I30");
    Store("Options", "Width", "I700");
    FixedDialog dialog;
    EXPECT_TRUE(dialog.LoadPosition(*m_settings, "Options"));
    EXPECT_EQ(dialog.SectionName(), "Options");
    EXPECT_EQ(dialog.Settings(), m_settings.get());
    EXPECT_EQ(dialog.pos(), QPoint(20, 30));
    EXPECT_EQ(dialog.size(), QSize(300, 200));

    dialog.move(25, 35);
    dialog.SavePosition(nullptr, "Copy");
    EXPECT_EQ(Stored("Copy", "Left"), "I25");
    EXPECT_EQ(Stored("Copy", "Width"), "I700");  // carried over from the section, never written
    EXPECT_EQ(Stored("Options", "Left"), "I20");

    // A form never loaded saves under its object name only where a store is given.
    FixedDialog fresh;
    fresh.SavePosition();
    EXPECT_EQ(Stored("FixedDialog", "Left"), "(none)");
    fresh.SavePosition(m_settings.get());
    EXPECT_NE(Stored("FixedDialog", "Left"), "(none)");
}

TEST(ExecModalTest, ADialogSizedOrPlacedBeyondTheScreenOpensOnIt) {
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    struct TCase {
        const char* What;
        QSize Size;
        QPoint Pos;
    };
    const TCase cases[] = {
        {"taller than the screen", {area.width() / 2, area.height() + 300}, area.topLeft() + QPoint(40, 20)},
        {"below the bottom", {300, 200}, {area.left() + 40, area.bottom() - 50}},
        {"right of the right edge", {300, 200}, {area.right() - 100, area.top() + 40}},
        {"above and left of the screen", {300, 200}, area.topLeft() - QPoint(100, 100)},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.What);
        QDialog dialog;
        auto* layout = new QVBoxLayout(&dialog);
        layout->addStretch(1);
        auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
        layout->addWidget(buttons);
        dialog.resize(c.Size);
        dialog.move(c.Pos);
        QRect frame;
        QRect ok;
        {
            test::TDialogScript script;
            script.Then<QDialog>([&](QDialog& shown) {
                frame = shown.frameGeometry();
                QPushButton* button = buttons->button(QDialogButtonBox::Ok);
                ok = QRect(button->mapToGlobal(QPoint(0, 0)), button->size());
                shown.reject();
            });
            ExecModal(dialog);
        }
        EXPECT_TRUE(area.contains(frame)) << frame.x() << "," << frame.y() << " " << frame.width() << "x" << frame.height();
        EXPECT_TRUE(area.contains(ok));
    }
}

TEST(ExecModalTest, ADialogThatFitsKeepsItsSizeAndPlace) {
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    QDialog dialog;
    dialog.resize(300, 200);
    dialog.move(area.topLeft() + QPoint(30, 40));
    QRect frame;
    {
        test::TDialogScript script;
        script.Then<QDialog>([&](QDialog& shown) {
            frame = shown.frameGeometry();
            shown.reject();
        });
        ExecModal(dialog);
    }
    EXPECT_EQ(frame.topLeft(), area.topLeft() + QPoint(30, 40));
    EXPECT_EQ(dialog.size(), QSize(300, 200));
}

}  // namespace
}  // namespace qv
