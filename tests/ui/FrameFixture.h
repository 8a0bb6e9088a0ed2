#pragma once

// What the tests of the main window's frames share: a controller built as the controller tests
// build it but with the program's own data view, a scripted user interface, one database folder
// in a private home, and the data module with its icon list.

#include <gtest/gtest.h>

#include <QApplication>
#include <QKeySequence>
#include <QScrollBar>
#include <QString>
#include <QTableView>
#include <QTest>
#include <QTextDocument>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/DataView.h"
#include "app/PwdMgrApp.h"
#include "database/PwdBase.h"
#include "tests/support/ControllerHarness.h"
#include "tests/support/ScriptedUi.h"
#include "tests/support/TempHome.h"
#include "tests/support/TreeSupport.h"
#include "ui/widgets/ImageList.h"
#include "ui/platform/data.h"

namespace qv::test {

/// What a tool tip shows: Qt reads one that looks like markup as rich text.
inline QString ShownToolTip(const QString& tip) {
    if (!Qt::mightBeRichText(tip)) return tip;
    QTextDocument document;
    document.setHtml(tip);
    return document.toPlainText();
}

/// Scrolls the list to its right end, clicks the cell of column farColumn in the row halfway
/// down and presses the key, then expect checks the list; scrolled right again, the same key once
/// more (the row may stay the one it was) and expect again.
inline void PressFromFarRight(QTableView& list, int farColumn, Qt::Key key, Qt::KeyboardModifiers modifiers,
                              const std::function<void()>& expect) {
    SCOPED_TRACE("clicked right, then " + QKeySequence(key | modifiers).toString().toStdString());
    QScrollBar& sideways = *list.horizontalScrollBar();
    sideways.setValue(sideways.maximum());
    const int clicked = list.rowAt(list.viewport()->height() / 2);
    const QRect cell = list.visualRect(list.model()->index(clicked, farColumn));
    ASSERT_TRUE(list.viewport()->rect().contains(cell.center()));
    QTest::mouseClick(list.viewport(), Qt::LeftButton, {}, cell.center());
    ASSERT_EQ(list.currentIndex().row(), clicked);
    QTest::keyClick(&list, key, modifiers);
    expect();
    sideways.setValue(sideways.maximum());
    QTest::keyClick(&list, key, modifiers);
    expect();
}

class FrameFixture : public ::testing::Test {
protected:
    FrameFixture() {
        RegisterStandardCiphers();
        app = CreateController<TPwdMgrApp>();
        ui = std::make_unique<TScriptedUi>(*app);
        dir = UseDatabaseFolder(*app, home.path);
        // The main window's view lists records only: the tree shows the folders.
        View().SetRecordsOnly(true);
        dm.FillImages16();
    }
    ~FrameFixture() override {
        if (app) View().SetCurrentFolder(nullptr);
    }

    TDataView& View() { return app->MainView(); }

    /// Writes a database file (setup fills it before the password is set) and lists it; closed.
    TPwdBase& Make(const std::string& fileName, const std::string& name,
                   const std::function<void(TPwdBase&)>& setup = nullptr) {
        WriteDatabase(dir + "/" + fileName, name, setup);
        app->Refresh(rfScan);
        for (int i = 0; i < app->DatabaseList().Count(); ++i)
            if (app->DatabaseList().Items(i)->FileName() == dir + "/" + fileName) return *app->DatabaseList().Items(i);
        throw std::runtime_error("not listed: " + fileName);
    }
    /// Opens db as the user would, giving the password.
    void Open(TPwdBase& db) {
        ui->Passwords.push_back(std::string(kDbPassword));
        ASSERT_TRUE(app->OpenDatabase(db));
    }

    static TPwdFolder* Child(TPwdFolder& parent, const std::string& name) {
        for (TPwdItem* item : parent.GetItems())
            if (item->IsFolder() && static_cast<TPwdFolder*>(item)->GetName() == name) return static_cast<TPwdFolder*>(item);
        ADD_FAILURE() << "no folder " << name;
        return nullptr;
    }

    /// Lets posted events (paints, layouts) run.
    static void Settle() {
        for (int i = 0; i < 3; ++i) QApplication::processEvents();
    }

    TempHome home;
    std::unique_ptr<TPwdMgrApp> app;
    std::unique_ptr<TScriptedUi> ui;
    std::string dir;
    TDM dm;
};

}  // namespace qv::test
