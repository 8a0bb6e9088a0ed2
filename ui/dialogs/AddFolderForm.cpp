#include "ui/dialogs/AddFolderForm.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

#include <string>

#include "app/FolderEditor.h"
#include "app/PwdMgrApp.h"
#include "ui/platform/Application.h"
#include "ui/widgets/ImageSelect.h"
#include "ui/platform/Scaler.h"
#include "ui/platform/data.h"

namespace qv {

namespace {

// The dialog's design, in pixels at 100 %: the client area, and the rows inside the group box.
// The name box is 4 pixels taller than the template list, so an edit dialog, which has no
// template row, is 28 pixels lower.
constexpr int kClientWidth = 426;
constexpr int kClientHeight = 132;
constexpr int kBorder = 8;
constexpr int kTopInset = 6;
constexpr int kLabelLeft = 8;
constexpr int kControlLeft = 116;
constexpr int kControlWidth = 280;
constexpr int kNameTop = 4;
constexpr int kNameHeight = 26;
constexpr int kTemplateTop = 36;
constexpr int kTemplateHeight = 22;

void PlaceLabel(QLabel& label, const QWidget& control) {
    label.setGeometry(ScaleX(kLabelLeft), control.y(), control.x() - ScaleX(kLabelLeft) - ScaleX(4), control.height());
    label.setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    label.setBuddy(const_cast<QWidget*>(&control));
}

}  // namespace

TAddFolderForm::TAddFolderForm(TBaseFormEditor& driver, QWidget* parent) : TBaseEditorForm(driver, parent) {
    setObjectName(QStringLiteral("AddFolderForm"));

    GroupBox = new QGroupBox(this);
    GroupBox->setObjectName(QStringLiteral("GroupBox1"));
    ed_name = new QLineEdit(GroupBox);
    ed_name->setObjectName(QStringLiteral("ed_name"));
    ed_name->setGeometry(ScaleX(kControlLeft), ScaleX(kTopInset + kNameTop), ScaleX(kControlWidth), ScaleX(kNameHeight));
    tx_name = new QLabel(GroupBox);
    tx_name->setObjectName(QStringLiteral("tx_name"));
    PlaceLabel(*tx_name, *ed_name);
    ed_template = new QComboBox(GroupBox);
    ed_template->setObjectName(QStringLiteral("ed_template"));
    ed_template->setEditable(false);
    ed_template->setGeometry(ScaleX(kControlLeft), ScaleX(kTopInset + kTemplateTop), ScaleX(kControlWidth),
                             ScaleX(kTemplateHeight));
    tx_template = new QLabel(GroupBox);
    tx_template->setObjectName(QStringLiteral("tx_template"));
    PlaceLabel(*tx_template, *ed_template);
    // Only the user's choice: the binding selecting the current value must not move the icon.
    connect(ed_template, &QComboBox::activated, this, [this] { GuardedCall([this] { ed_templateChange(); }); });

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(ScaleX(kBorder), ScaleX(kBorder), ScaleX(kBorder), ScaleX(kBorder));
    layout->setSpacing(ScaleX(kBorder));
    layout->addWidget(GroupBox, 1);
    layout->addWidget(MakeButtons(*this));
    setFixedSize(ScaleX(kClientWidth), ScaleX(kClientHeight));

    FormCreate();
}

void TAddFolderForm::FormCreate() {
    FolderEditor = dynamic_cast<TFolderEditor*>(&Editor());
    const std::vector<std::string> choices =
        FolderEditor != nullptr ? FolderEditor->GetTemplates() : std::vector<std::string>();
    if (!choices.empty()) {
        for (const std::string& choice : choices) ed_template->addItem(QString::fromStdString(choice));
    } else {
        const int shorter = ed_template->geometry().bottom() - ed_name->geometry().bottom();
        ed_template->hide();
        tx_template->hide();
        setFixedSize(width(), height() - shorter);
    }

    IconPicker = new TImageSelector(ed_name->parentWidget());
    IconPicker->setObjectName(QStringLiteral("IconPicker"));
    IconPicker->setFixedSize(IconPicker->width(), ed_name->height());
    IconPicker->move(ed_name->pos());
    IconPicker->SetDatabase(Editor().App().GetCurrentDatabase());
    // Position 0 is the default folder picture, so positions equal stored folder icon indexes.
    IconPicker->SetFirstImage(FolderOpenImageIndex);
    const QRect name = ed_name->geometry();
    ed_name->setGeometry(IconPicker->x() + IconPicker->width() + ScaleX(4), name.y(),
                         name.right() - (IconPicker->x() + IconPicker->width() + ScaleX(4)) + 1, name.height());
    // The picker comes before the name in the tab order, as it stands before it.
    setTabOrder(IconPicker, ed_name);
    if (const TEditorField* img = Editor().Fields().FindField("img")) IconPicker->SetSelected(img->AsInteger());
    IconPicker->setEnabled(!Editor().ReadOnly());
}

void TAddFolderForm::ApplyValues() {
    if (TEditorField* img = Editor().Fields().FindField("img")) img->SetValue(std::to_string(IconPicker->Selected()));
}

void TAddFolderForm::ed_templateChange() {
    if (FolderEditor == nullptr) return;
    // A template's icon number counts the built-in icons from 0; the stored index is one more.
    IconPicker->SetSelected(FolderEditor->GetTemplateIcon(ed_template->currentIndex()) + 1);
}

}  // namespace qv
