#pragma once

// A user interface for controller tests: message boxes answered from a queue (a box nobody
// expected fails the test), passwords given from a queue, a clipboard string and counts of the
// wait cursor.

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/PwdMgrApp.h"
#include "base/SecureBytes.h"

namespace qv::test {

class TScriptedUi final {
public:
    struct TBox {
        std::string Title;
        std::string Text;
        std::string Buttons[3];
        int Flags = 0;
    };

    explicit TScriptedUi(TPwdMgrApp& app) {
        app.OnMessageBox = [this](const std::string& title, const std::string& text, const std::string& b1,
                                  const std::string& b2, const std::string& b3, int flags) {
            Shown.push_back({title, text, {b1, b2, b3}, flags});
            if (OnShown) OnShown(Shown.back());
            if (Answers.empty()) {
                ADD_FAILURE() << "unexpected message box: " << title << ": " << text;
                return 0;
            }
            const int answer = Answers.front();
            Answers.pop_front();
            return answer;
        };
        app.OnAskPassword = [this](TPwdBase&, SecureString& password) {
            ++PasswordRequests;
            if (Passwords.empty()) {
                ADD_FAILURE() << "unexpected password request";
                return false;
            }
            const std::optional<std::string> answer = Passwords.front();
            Passwords.pop_front();
            if (!answer) return false;
            password = SecureString(std::string_view(*answer));
            return true;
        };
        app.OnSetClipboardText = [this](const SecureString& text) { Clipboard = text; };
        app.OnGetClipboardText = [this](SecureString& text) { text = Clipboard; };
        app.OnBeginWait = [this] { ++BeginWaits; };
        app.OnEndWait = [this] { ++EndWaits; };
    }

    /// The 1-based buttons to press, in order.
    std::deque<int> Answers;
    std::vector<TBox> Shown;
    /// Runs while a box is shown, before it is answered (say, to change the world the answer
    /// is about).
    std::function<void(const TBox& box)> OnShown;
    /// Passwords to give, in order; nullopt cancels.
    std::deque<std::optional<std::string>> Passwords;
    int PasswordRequests = 0;
    SecureString Clipboard;
    int BeginWaits = 0;
    int EndWaits = 0;
};

}  // namespace qv::test
