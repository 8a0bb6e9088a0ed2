#pragma once

// The About box: the program's name, version, copyright, icon and two links (the web site and
// the support address). It stays above other windows for its first second, so that it is seen
// when it opens behind something, and then becomes an ordinary window.

#include <QDialog>

#include <string>

class QDialogButtonBox;
class QLabel;
class QTimer;

namespace qv {

class TLinkButton;

namespace res::about {
#define QV_ABOUT_STRINGS(X)                                                                             \
    X(sCaption, "About")                                                                                \
    X(sVersion, "Version")                                                                              \
    X(sWebSite, "Website:")                                                                             \
    X(sSupport, "Support:")
#define QV_ABOUT_CONSTANT(ident, text) constexpr char ident[] = text;
QV_ABOUT_STRINGS(QV_ABOUT_CONSTANT)
#undef QV_ABOUT_CONSTANT
}  // namespace res::about

/// The copyright line of the program.
inline constexpr char kCopyright[] = "Copyright (C) 2026 Quorvane developers";

/// The program's version as the build knows it (CMake's project version: "major.minor.patch", or
/// with a fourth, build, number).
std::string ProgramVersion();

/// label, a blank and the first, second and fourth numbers of a four-part version: the third is
/// left out ("Version", "2.5.0.123" -> "Version 2.5.123"). Missing or unreadable numbers count 0.
std::string AboutVersionText(const std::string& label, const std::string& fileVersion);

class TAboutForm : public QDialog {
    Q_OBJECT
public:
    explicit TAboutForm(QWidget* owner = nullptr);
    ~TAboutForm() override;

    QLabel* imgIcon() const { return m_imgIcon; }
    QLabel* txAppName() const { return m_txAppName; }
    QLabel* txVersion() const { return m_txVersion; }
    QLabel* txCopyright() const { return m_txCopyright; }
    TLinkButton* lnkWebSite() const { return m_lnkWebSite; }
    TLinkButton* lnkSupport() const { return m_lnkSupport; }
    QDialogButtonBox* Buttons() const { return m_buttons; }
    QTimer* StartedTimer() const { return m_startedTimer; }

    /// Open the web site, and a mail to the support address, through the controller's opener.
    void lnkWebSiteClick();
    void lnkSupportClick();
    /// The first tick: the box stops staying on top.
    void StartedTimerTimer();

    /// Esc and the window's close button end the box as OK does: it has nothing to cancel.
    void reject() override;

private:
    QLabel* m_imgIcon = nullptr;
    QLabel* m_txAppName = nullptr;
    QLabel* m_txVersion = nullptr;
    QLabel* m_txCopyright = nullptr;
    TLinkButton* m_lnkWebSite = nullptr;
    TLinkButton* m_lnkSupport = nullptr;
    QDialogButtonBox* m_buttons = nullptr;
    QTimer* m_startedTimer = nullptr;
};

}  // namespace qv
