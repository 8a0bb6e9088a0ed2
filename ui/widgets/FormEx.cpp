#include "ui/widgets/FormEx.h"

#include <QAbstractButton>
#include <QGuiApplication>
#include <QKeySequence>
#include <QScreen>
#include <QShortcut>
#include <QWidget>

#include "ui/widgets/commutilswidgets.h"

namespace qv {

namespace {

constexpr int kStateNormal = 0;
constexpr int kStateMaximised = 2;

// A stored integer, or fallback when the key is missing or its value is no number: a settings
// file edited by hand must not keep the window from opening.
int ReadInt(const TSettingsSection& section, const char* name, int fallback) {
    try {
        const TVariant value = section.ReadValue(name, TVariant(fallback));
        return value.IsNull() ? fallback : value.AsInt32();
    } catch (const Exception&) {
        return fallback;
    }
}

bool Sizeable(const QWidget& form) { return form.minimumSize() != form.maximumSize(); }

}  // namespace

TFormEx::TFormEx(QWidget& form) : m_form(form), m_section(std::make_unique<TSettingsSection>()) {}

TFormEx::~TFormEx() = default;

bool TFormEx::LoadPosition(TCustomSettings& settings, const std::string& sectionName) {
    m_settings = &settings;
    m_sectionName = sectionName.empty() ? m_form.objectName().toStdString() : sectionName;
    if (!settings.OpenSection(m_sectionName)) return false;
    m_section->Assign(settings.Section());

    if (!m_form.testAttribute(Qt::WA_Moved)) {
        QScreen* screen = m_form.screen() != nullptr ? m_form.screen() : QGuiApplication::primaryScreen();
        if (screen != nullptr) {
            const QRect area = screen->geometry();
            const QRect frame = m_form.frameGeometry();
            m_section->InitValue("Top", TVariant(area.top() + (area.height() - frame.height()) / 2));
            m_section->InitValue("Left", TVariant(area.left() + (area.width() - frame.width()) / 2));
        }
    }

    const int current = m_form.isMaximized() ? kStateMaximised : kStateNormal;
    const int state = ReadInt(*m_section, "State", current);
    // The normal bounds are applied whatever the state, so that a window opening maximised comes
    // back to them when the user restores it.
    m_form.move(ReadInt(*m_section, "Left", m_form.x()), ReadInt(*m_section, "Top", m_form.y()));
    if (Sizeable(m_form)) {
        m_form.resize(ReadInt(*m_section, "Width", m_form.width()), ReadInt(*m_section, "Height", m_form.height()));
    }
    FitFormToWorkArea(m_form);
    Qt::WindowStates states = m_form.windowState() & ~(Qt::WindowMaximized | Qt::WindowMinimized);
    if (state == kStateMaximised) states |= Qt::WindowMaximized;
    m_form.setWindowState(states);
    return true;
}

void TFormEx::SavePosition(TCustomSettings* settings, const std::string& sectionName) {
    const Qt::WindowStates states = m_form.windowState();
    const bool minimised = states.testFlag(Qt::WindowMinimized);
    const bool maximised = states.testFlag(Qt::WindowMaximized);
    if (!minimised && !maximised && !states.testFlag(Qt::WindowFullScreen)) {
        m_section->WriteValue("Top", TVariant(m_form.y()));
        m_section->WriteValue("Left", TVariant(m_form.x()));
        if (Sizeable(m_form)) {
            m_section->WriteValue("Width", TVariant(m_form.width()));
            m_section->WriteValue("Height", TVariant(m_form.height()));
        }
    }
    m_section->WriteValue("State", TVariant(!minimised && maximised ? kStateMaximised : kStateNormal));

    TCustomSettings* store = settings != nullptr ? settings : m_settings;
    if (store == nullptr) return;
    std::string name = !sectionName.empty() ? sectionName : m_sectionName;
    if (name.empty()) name = m_form.objectName().toStdString();
    store->WriteSection(*m_section, name);
}

int ExecModal(QDialog& dialog) {
    // Whatever size and place a dialog was given, its title bar and its buttons are on the screen.
    FitWindowToWorkArea(dialog);
    if (!ModalDialogHook) return dialog.exec();
    // Shown, so that the hook meets the dialog as the user would: placed, focused, visible to a
    // close request.
    dialog.show();
    ModalDialogHook(dialog);
    const int result = dialog.result();
    dialog.hide();
    return result;
}

void AddOkShortcuts(QDialog& dialog, QAbstractButton& ok) {
    // Keypad Enter arrives with the keypad modifier, which a shortcut's match leaves aside.
    for (const QKeyCombination keys : {Qt::CTRL | Qt::Key_Return, Qt::CTRL | Qt::Key_Enter}) {
        auto* shortcut = new QShortcut(QKeySequence(keys), &dialog);
        // A disabled OK (a read-only dialog) ignores the click, as it ignores the mouse.
        QObject::connect(shortcut, &QShortcut::activated, &ok, &QAbstractButton::click);
    }
}

}  // namespace qv
