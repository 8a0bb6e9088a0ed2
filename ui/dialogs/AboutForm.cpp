/*
 * Builds the About box and fills its texts. The title comes from the global application object
 * when there is one, otherwise from kProductTitle, and the version line comes from the build's
 * version string. Link clicks go to the application's URL opener, or to OpenDocument when no
 * application object exists. A timer started in the constructor drops the stay-on-top flag on its
 * first tick, and any way of dismissing the box ends it as accepted.
 */
#include "ui/dialogs/AboutForm.h"

#include <QDialogButtonBox>
#include <QFont>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <QWindow>

#include <array>
#include <charconv>
#include <string_view>

#include "app/PwdMgrApp.h"
#include "app/SysRoutines.h"
#include "base/Format.h"
#include "ui/platform/Application.h"
#include "ui/widgets/FormEx.h"
#include "ui/widgets/ImageList.h"
#include "ui/widgets/LinkButton.h"
#include "ui/platform/Scaler.h"
#include "ui/widgets/XBevels.h"
#include "ui/platform/data.h"

// The build passes the project's version (CMake's PROJECT_VERSION) to this file alone.
#ifndef QV_VERSION
#error "QV_VERSION must be defined by the build"
#endif

namespace qv {

namespace {

void OpenLink(const std::string& url) {
    // With no global application object the link goes to OpenDocument instead of the application's
    // opener.
    if (TPwdMgrApp* app = GlobalApp())
        app->OpenURL(url);
    else
        OpenDocument(url);
}

}  // namespace

// The build must supply QV_VERSION as a string literal; without it the #error above stops
// compilation.
std::string ProgramVersion() { return QV_VERSION; }

std::string AboutVersionText(const std::string& label, const std::string& fileVersion) {
    std::array<int, 4> numbers{};
    std::string_view rest(fileVersion);
    for (int& number : numbers) {
        if (rest.empty()) break;
        const std::size_t dot = rest.find('.');
        const std::string_view part = rest.substr(0, dot);
        // An empty part, a part not starting with a digit, or one too large for int counts 0.
        // Digits followed by other characters keep their leading number, so "7b" reads 7.
        if (std::from_chars(part.data(), part.data() + part.size(), number).ec != std::errc()) number = 0;
        // When there is no further dot, the rest becomes empty and the next pass leaves the loop.
        rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
    }
    return Format("%s %d.%d.%d", label, numbers[0], numbers[1], numbers[3]);
}

TAboutForm::TAboutForm(QWidget* owner) : QDialog(owner) {
    setObjectName(QStringLiteral("AboutForm"));
    setWindowTitle(QString::fromUtf8(res::about::sCaption));
    // The box starts on top of other windows, and StartedTimerTimer takes this flag off later. The
    // context-help button is removed from the title bar.
    setWindowFlags((windowFlags() & ~Qt::WindowContextHelpButtonHint) | Qt::WindowStaysOnTopHint);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(ScaleX(12), ScaleX(12), ScaleX(12), ScaleX(8));
    layout->setSpacing(ScaleX(8));

    auto* head = new QHBoxLayout;
    head->setSpacing(ScaleX(16));
    m_imgIcon = new QLabel(this);
    m_imgIcon->setObjectName(QStringLiteral("imgIcon"));
    m_imgIcon->setFixedSize(ScaleX(48), ScaleX(48));
    m_imgIcon->setAttribute(Qt::WA_TranslucentBackground);
    head->addWidget(m_imgIcon, 0, Qt::AlignTop);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(ScaleX(4));
    m_txAppName = new QLabel(this);
    m_txAppName->setObjectName(QStringLiteral("txAppName"));
    QFont nameFont = m_txAppName->font();
    nameFont.setBold(true);
    nameFont.setPointSizeF(nameFont.pointSizeF() * 1.5);
    m_txAppName->setFont(nameFont);
    // The label is created with the bare word. The end of the constructor reads this text back as
    // the label of the version line.
    m_txVersion = new QLabel(QString::fromUtf8(res::about::sVersion), this);
    m_txVersion->setObjectName(QStringLiteral("txVersion"));
    m_txCopyright = new QLabel(this);
    m_txCopyright->setObjectName(QStringLiteral("txCopyright"));
    for (QLabel* label : {m_txAppName, m_txVersion, m_txCopyright}) {
        label->setTextFormat(Qt::PlainText);
        texts->addWidget(label);
    }
    texts->addStretch(1);
    head->addLayout(texts, 1);
    layout->addLayout(head);

    auto* bevelLinks = new TBevel(this, TBevelShape::bsTopLine);
    bevelLinks->setObjectName(QStringLiteral("Bevel1"));
    bevelLinks->setFixedHeight(ScaleX(2));
    layout->addWidget(bevelLinks);

    auto* links = new QGridLayout;
    links->setHorizontalSpacing(ScaleX(8));
    links->setVerticalSpacing(ScaleX(2));
    // Adds one row to the grid, with the caption in column 0 and the link in column 1, and returns
    // the link so the caller can keep it.
    const auto addLink = [&](int row, const char* caption, const QString& name, const char* text) {
        auto* label = new QLabel(QString::fromUtf8(caption), this);
        label->setObjectName(name + QStringLiteral("Label"));
        auto* link = new TLinkButton(this);
        link->setObjectName(name);
        link->SetCaption(QString::fromUtf8(text));
        links->addWidget(label, row, 0, Qt::AlignLeft | Qt::AlignVCenter);
        links->addWidget(link, row, 1, Qt::AlignLeft | Qt::AlignVCenter);
        return link;
    };
    // The links only show the site and the support address; the click handlers build their targets
    // again from the same constants.
    m_lnkWebSite = addLink(0, res::about::sWebSite, QStringLiteral("lnkWebSite"), kWebSite);
    m_lnkSupport = addLink(1, res::about::sSupport, QStringLiteral("lnkSupport"), kSupportEmail);
    links->setColumnStretch(1, 1);
    layout->addLayout(links);

    auto* bevelButtons = new TBevel(this, TBevelShape::bsTopLine);
    bevelButtons->setObjectName(QStringLiteral("Bevel2"));
    bevelButtons->setFixedHeight(ScaleX(2));
    layout->addWidget(bevelButtons);

    m_buttons = new QDialogButtonBox(QDialogButtonBox::Ok, this);
    m_buttons->setObjectName(QStringLiteral("Buttons"));
    m_buttons->setCenterButtons(true);
    AddOkShortcuts(*this, *m_buttons->button(QDialogButtonBox::Ok));
    layout->addWidget(m_buttons);
    // The dialog takes the size its contents ask for, and the user cannot resize it.
    layout->setSizeConstraint(QLayout::SetFixedSize);

    m_startedTimer = new QTimer(this);
    m_startedTimer->setObjectName(QStringLiteral("StartedTimer"));
    // One second. The timer repeats, but every tick after the first finds the flag already gone
    // and returns at once.
    m_startedTimer->setInterval(1000);

    connect(m_buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(m_lnkWebSite, &TLinkButton::clicked, this, [this] { GuardedCall([this] { lnkWebSiteClick(); }); });
    connect(m_lnkSupport, &TLinkButton::clicked, this, [this] { GuardedCall([this] { lnkSupportClick(); }); });
    connect(m_startedTimer, &QTimer::timeout, this, [this] { GuardedCall([this] { StartedTimerTimer(); }); });

    // FormCreate
    m_txAppName->setText(QString::fromStdString(GlobalApp() != nullptr ? GlobalApp()->GetAppTitle()
                                                                       : std::string(kProductTitle)));
    // The current text of the version label is used as the label, so this must run only once; a
    // second run would put the whole previous line before the number again.
    m_txVersion->setText(QString::fromStdString(
        AboutVersionText(m_txVersion->text().toStdString(), ProgramVersion())));
    m_txCopyright->setText(QString::fromUtf8(kCopyright));
    TDM::LoadImage("MainIcon", *m_imgIcon, 0);
    // Started here, so the second is counted from the box's construction, not from when it is
    // shown.
    m_startedTimer->start();
}

TAboutForm::~TAboutForm() = default;

void TAboutForm::lnkWebSiteClick() { OpenLink(kWebSite); }

// A mailto: target, so the system's mail handler opens a message to the support address.
void TAboutForm::lnkSupportClick() { OpenLink(std::string("mailto:") + kSupportEmail); }

void TAboutForm::StartedTimerTimer() {
    // Every tick after the first one ends here.
    if (!windowFlags().testFlag(Qt::WindowStaysOnTopHint)) return;
    // Not setWindowFlag: on a shown widget it hides the window, and hiding a modal dialog ends
    // its exec(), closing the box. The platform window takes the new flags in place, and the
    // widget is only told of them, so it stays shown and a later re-creation keeps them.
    const Qt::WindowFlags flags = windowFlags() & ~Qt::WindowStaysOnTopHint;
    overrideWindowFlags(flags);
    if (QWindow* window = windowHandle()) window->setFlags(flags);
}

void TAboutForm::reject() { accept(); }

}  // namespace qv
