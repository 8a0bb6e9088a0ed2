#pragma once

// A dialog for controller tests: it binds itself to one editor (TCustomEditor) and plays the
// window of every run the way a person would use it, from a script.
//
//     TScriptedUi ui(*app);                   // answers the message boxes (tests/support/ScriptedUi.h)
//     TScriptedBinder dialog(editor);
//     dialog.Type("name", "  ").PressOk()      // the check fails: focus and error box
//           .Type("name", "Home").PressOk();   // valid: the window closes with OK
//     ui.Answers = {1};                        // OK on the error box
//     ... run the command that shows the dialog ...
//     EXPECT_EQ(dialog.Focused, std::vector<std::string>{"name"});
//
// What a window does with it:
// - CreateUI: one control per field, loaded with the field's value; the window's caption is the
//   editor's Caption. A control has its field's name, or ControlName's answer for a field
//   without one. Fields named in WithoutControl get no control, so their values pass through
//   unread, as with a dialog that has no control of that name.
// - Execute: plays the script's steps in order until one closes the window. PressOk runs the
//   editor's Confirm, as the OK button does, and closes the window only when it returns true;
//   otherwise the window stays open and the next steps play in it. PressCancel closes it with
//   Cancel; CloseAsConfirmed closes it with OK without the check, as when the controller closes
//   every dialog. Do runs any code while the window is open (a nested dialog, a change to the
//   editor's own state, an exception). Steps left after the window closed wait for the next
//   window of the same editor.
// - ReadValues: copies every control's text into its field; ReadAnswer false refuses instead.
// - FocusField: records the focused field's name (its control's, for an unnamed field) in Focused.
// A window that opens with no step left, typing into a field without a control or into a
// read-only field, and steps left over when the binder ends fail the test. The binder unbinds
// the editor when it ends, so the editor must outlive it.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/Editors.h"

namespace qv::test {

class TScriptedBinder final : public TEditorBinding {
public:
    /// One control of the window: the field it shows and the text it holds now.
    struct TControl {
        std::string Name;
        std::string Caption;
        std::string Text;
        bool Required = false;
        bool ReadOnly = false;
        /// False for a field without a control (WithoutControl).
        bool Bound = true;
    };

    explicit TScriptedBinder(TCustomEditor& editor) : m_editor(editor) {
        if (!editor.Bind(*this)) ADD_FAILURE() << "the editor is bound already";
    }
    ~TScriptedBinder() override {
        m_editor.Unbind();
        if (!m_steps.empty()) ADD_FAILURE() << m_steps.size() << " scripted dialog step(s) never played";
    }
    TScriptedBinder(const TScriptedBinder&) = delete;
    TScriptedBinder& operator=(const TScriptedBinder&) = delete;

    // --- the script
    /// Replaces the text of the control of field name.
    TScriptedBinder& Type(const std::string& name, const std::string& text) {
        return Add({TStep::kType, name, text, {}});
    }
    /// Ticks or clears the check box of field name ("1" or "").
    TScriptedBinder& Check(const std::string& name, bool checked) { return Type(name, checked ? "1" : ""); }
    TScriptedBinder& PressOk() { return Add({TStep::kOk, {}, {}, {}}); }
    TScriptedBinder& PressCancel() { return Add({TStep::kCancel, {}, {}, {}}); }
    TScriptedBinder& CloseAsConfirmed() { return Add({TStep::kConfirmed, {}, {}, {}}); }
    TScriptedBinder& Do(std::function<void()> action) { return Add({TStep::kDo, {}, {}, std::move(action)}); }

    /// Field names (exact) that get no control.
    std::set<std::string> WithoutControl;
    /// Names the control of a field without a name of its own (a dialog that builds its controls
    /// from something else, as the record dialog does from the layout); unset, such a control's
    /// name is empty.
    std::function<std::string(const TEditorField& field)> ControlName;
    /// What ReadValues answers.
    bool ReadAnswer = true;

    // --- what happened
    /// Windows created and released.
    int Runs = 0;
    int Releases = 0;
    /// The OK presses of all windows and how many of them the editor accepted.
    int OkPresses = 0;
    int OkAccepted = 0;
    /// The caption, controls and focused fields of the open or last window.
    std::string Caption;
    std::vector<TControl> Controls;
    std::vector<std::string> Focused;
    bool IsOpen() const { return m_open; }

    /// The control of field name in the open or last window; fails the test when there is none.
    const TControl& Control(const std::string& name) const {
        for (const TControl& control : Controls) {
            if (control.Name == name && control.Bound) return control;
        }
        ADD_FAILURE() << "the dialog has no control for field \"" << name << "\"";
        static const TControl none;
        return none;
    }
    const std::string& Text(const std::string& name) const { return Control(name).Text; }

    // --- the window's side of the editor
    void CreateUI(TCustomEditor& editor) override {
        ++Runs;
        m_open = true;
        Caption = editor.Caption();
        Controls.clear();
        Focused.clear();
        for (std::int32_t i = 0; i < editor.Fields().Count(); ++i) {
            const TEditorField& field = editor.Fields()[i];
            const std::string name = field.Name().empty() && ControlName ? ControlName(field) : field.Name();
            Controls.push_back({name, field.Caption(), field.Value(), field.Required(), field.ReadOnly(),
                                WithoutControl.count(name) == 0});
        }
    }

    bool Execute(TCustomEditor& editor) override {
        while (!m_steps.empty()) {
            TStep step = std::move(m_steps.front());
            m_steps.pop_front();
            switch (step.Kind) {
                case TStep::kType:
                    TypeInto(step.Name, step.Text);
                    break;
                case TStep::kOk:
                    ++OkPresses;
                    if (editor.Confirm()) {
                        ++OkAccepted;
                        return true;
                    }
                    break;
                case TStep::kCancel:
                    return false;
                case TStep::kConfirmed:
                    return true;
                case TStep::kDo:
                    step.Action();
                    break;
            }
        }
        ADD_FAILURE() << "dialog \"" << Caption << "\" shown with no step scripted; cancelled";
        return false;
    }

    bool ReadValues(TCustomEditor& editor) override {
        if (!ReadAnswer) return false;
        const std::int32_t count = std::min<std::int32_t>(editor.Fields().Count(), std::ssize(Controls));
        for (std::int32_t i = 0; i < count; ++i) {
            if (Controls[static_cast<std::size_t>(i)].Bound)
                editor.Fields()[i].SetValue(Controls[static_cast<std::size_t>(i)].Text);
        }
        return true;
    }

    void ReleaseUI(TCustomEditor&) override {
        ++Releases;
        m_open = false;
    }

    void FocusField(TCustomEditor& editor, std::int32_t index) override {
        if (index >= 0 && index < editor.Fields().Count() && editor.Fields()[index].Name().empty() &&
            index < std::ssize(Controls))
            Focused.push_back(Controls[static_cast<std::size_t>(index)].Name);
        else if (index >= 0 && index < editor.Fields().Count())
            Focused.push_back(editor.Fields()[index].Name());
        else
            Focused.push_back("#" + std::to_string(index));
    }

private:
    struct TStep {
        enum TKind { kType, kOk, kCancel, kConfirmed, kDo } Kind;
        std::string Name;
        std::string Text;
        std::function<void()> Action;
    };

    TScriptedBinder& Add(TStep step) {
        m_steps.push_back(std::move(step));
        return *this;
    }

    void TypeInto(const std::string& name, const std::string& text) {
        for (TControl& control : Controls) {
            if (control.Name != name || !control.Bound) continue;
            if (control.ReadOnly) {
                ADD_FAILURE() << "typed into the read-only field \"" << name << "\"";
                return;
            }
            control.Text = text;
            return;
        }
        ADD_FAILURE() << "the dialog has no control for field \"" << name << "\"";
    }

    TCustomEditor& m_editor;
    std::deque<TStep> m_steps;
    bool m_open = false;
};

}  // namespace qv::test
