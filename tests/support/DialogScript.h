#pragma once

// The user's part in the desktop program's modal dialogs, for its widget tests: a queue of
// steps, each run on the next modal dialog that opens, checked against the dialog's class (and
// title, when given).
//
//     test::TDialogScript script;
//     script.Then<TAddFolderForm>([](TAddFolderForm& form) {
//               form.ed_name->setText("Mail");
//               test::PressKeys(form, {{Qt::Key_Tab}, {Qt::Key_Return}});
//           })
//           .Then<TMsgForm>([](TMsgForm& box) { test::ClickButton(box, "OK"); });
//     ... run the command that opens the dialogs ...
//
// A dialog that opens when no step is left, or that is not what the next step expects, fails the
// test and is cancelled; a step left when the script ends fails it too. A dialog that a step opens
// (a nested dialog) takes the next step in the queue, so a script reads in the order the user
// meets the dialogs. Answer sets a standing answer for every dialog of a class that the queue does
// not take (a fixture that answers a dialog however often it comes).
//
// By default the script stands in for the modal loop through ModalDialogHook: the dialog is shown
// and handed to the step, and its result afterwards is the answer. With kModalLoop it leaves the
// hook alone and meets each dialog inside its real modal loop, active as the user meets it. A
// dialog its step leaves open is met again by the next step when that step expects it (a later
// turn of the same loop); otherwise it fails the test and is closed with -1, so that no test hangs.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QKeySequence>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>
#include <QTimer>
#include <QWidget>

#include <deque>
#include <functional>
#include <initializer_list>
#include <set>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "ui/widgets/FormEx.h"

namespace qv::test {

/// One key as the user presses it, with its modifiers.
struct TKey {
    int Key;
    Qt::KeyboardModifiers Modifiers = Qt::NoModifier;
};

/// Presses each key on the control that has the focus when it is pressed, as the keyboard sends
/// it (window itself while nothing in it has the focus).
inline void PressKeys(QWidget& window, std::initializer_list<TKey> keys) {
    for (const TKey& key : keys) {
        QWidget* focused = window.focusWidget();
        QTest::keyClick(focused != nullptr ? focused : &window, static_cast<Qt::Key>(key.Key), key.Modifiers);
    }
}
inline void PressKeys(QWidget& window, const std::vector<TKey>& keys) {
    for (const TKey& key : keys) PressKeys(window, {key});
}

/// The button which of the dialog's button box (the one named "Buttons"); nullptr when there is
/// none.
inline QPushButton* Button(QWidget& dialog, QDialogButtonBox::StandardButton which) {
    auto* box = dialog.findChild<QDialogButtonBox*>(QStringLiteral("Buttons"));
    return box != nullptr ? box->button(which) : nullptr;
}
/// Clicks the button which; fails the test when there is none.
inline void ClickButton(QWidget& dialog, QDialogButtonBox::StandardButton which) {
    if (QPushButton* button = Button(dialog, which))
        button->click();
    else
        ADD_FAILURE() << "no such button in " << dialog.objectName().toStdString();
}

/// Clicks the one visible button whose text, without its "&" marks, is text.
inline void ClickButton(QWidget& dialog, const QString& text) {
    std::vector<QAbstractButton*> found;
    for (QAbstractButton* button : dialog.findChildren<QAbstractButton*>()) {
        QString shown = button->text();
        shown.remove(QRegularExpression(QStringLiteral("&(?!&)")));
        if (button->isVisible() && shown == text) found.push_back(button);
    }
    if (found.size() != 1) {
        ADD_FAILURE() << found.size() << " visible buttons \"" << text.toStdString() << "\" in "
                      << dialog.objectName().toStdString();
        return;
    }
    found.front()->click();
}

class TDialogScript final {
public:
    enum TMode { kHook, kModalLoop };

    explicit TDialogScript(TMode mode = kHook) : m_mode(mode) {
        if (ModalDialogHook) ADD_FAILURE() << "a modal dialog hook is set already";
        if (m_mode == kHook) {
            ModalDialogHook = [this](QDialog& dialog) { Play(dialog); };
            return;
        }
        // Polled, as a modal loop gives no signal when it starts; a step's nested dialog is met
        // in its own loop while the step still runs.
        m_poll.setInterval(5);
        QObject::connect(&m_poll, &QTimer::timeout, &m_poll, [this] {
            auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
            if (dialog != nullptr && dialog->isVisible() && m_playing.count(dialog) == 0) PlayInLoop(*dialog);
        });
        m_poll.start();
    }
    ~TDialogScript() {
        m_poll.stop();
        if (m_mode == kHook) ModalDialogHook = nullptr;
        for (const TStep& step : m_steps) ADD_FAILURE() << "the dialog " << step.Expected << " never opened";
    }
    TDialogScript(const TDialogScript&) = delete;
    TDialogScript& operator=(const TDialogScript&) = delete;

    /// The next dialog must be a Form; step is the user's part in it.
    template <class Form = QDialog>
    TDialogScript& Then(std::function<void(Form&)> step) {
        return Then<Form>(QString(), std::move(step));
    }
    /// The next dialog must be a Form titled title.
    template <class Form = QDialog>
    TDialogScript& Then(const QString& title, std::function<void(Form&)> step) {
        std::string expected = Form::staticMetaObject.className();
        if (!title.isNull()) expected += " \"" + title.toStdString() + "\"";
        m_steps.push_back({std::move(expected), Matcher<Form>(title), Player<Form>(std::move(step))});
        return *this;
    }
    /// Answers every dialog of class Form that the queue does not take; of two standing answers
    /// that fit a dialog, the later one answers it.
    template <class Form>
    TDialogScript& Answer(std::function<void(Form&)> step) {
        m_standing.push_back({Form::staticMetaObject.className(), Matcher<Form>(QString()), Player<Form>(std::move(step))});
        return *this;
    }

    /// Steps not played yet.
    std::size_t Left() const { return m_steps.size(); }
    /// The object names of the dialogs met, in order (the unexpected ones too).
    std::vector<std::string> Met;

private:
    struct TStep {
        std::string Expected;
        std::function<bool(QDialog&)> Matches;
        std::function<void(QDialog&)> Play;
    };

    template <class Form>
    static std::function<bool(QDialog&)> Matcher(QString title) {
        return [title = std::move(title)](QDialog& dialog) {
            bool isForm = true;
            if constexpr (!std::is_same_v<Form, QDialog>) isForm = dynamic_cast<Form*>(&dialog) != nullptr;
            return isForm && (title.isNull() || dialog.windowTitle() == title);
        };
    }
    template <class Form>
    static std::function<void(QDialog&)> Player(std::function<void(Form&)> step) {
        return [step = std::move(step)](QDialog& dialog) { step(dynamic_cast<Form&>(dialog)); };
    }

    void Play(QDialog& dialog) {
        Met.push_back(dialog.objectName().toStdString());
        std::function<void(QDialog&)> play;
        if (!m_steps.empty() && m_steps.front().Matches(dialog)) {
            play = std::move(m_steps.front().Play);
            m_steps.pop_front();
        } else {
            for (const TStep& standing : m_standing)
                if (standing.Matches(dialog)) play = standing.Play;
        }
        if (!play) {
            ADD_FAILURE() << "unexpected dialog " << dialog.metaObject()->className() << " \""
                          << dialog.windowTitle().toStdString() << "\" (" << dialog.objectName().toStdString()
                          << ")"
                          << (m_steps.empty() ? std::string(", no step left")
                                              : ", expected " + m_steps.front().Expected)
                          << "; cancelled";
            dialog.reject();
            return;
        }
        play(dialog);
    }

    void PlayInLoop(QDialog& dialog) {
        const QPointer<QDialog> guard(&dialog);
        m_playing.insert(&dialog);
        dialog.activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(&dialog));
        Play(dialog);
        m_playing.erase(&dialog);
        // Still open for the next step: met again on a later turn of its loop.
        if (guard != nullptr && guard->isVisible() && (m_steps.empty() || !m_steps.front().Matches(*guard))) {
            ADD_FAILURE() << "the dialog " << guard->objectName().toStdString() << " is still open; closed";
            guard->done(-1);
        }
    }

    TMode m_mode;
    std::deque<TStep> m_steps;
    std::vector<TStep> m_standing;
    QTimer m_poll;
    std::set<QDialog*> m_playing;
};

}  // namespace qv::test
