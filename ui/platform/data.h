#pragma once

// The data module: lives from start-up until the event loop has ended. It creates the
// controller, gives the windows their settings store, holds the shared 16-pixel icon list and
// offers the icon services every window uses.

#include <QColor>
#include <QImage>
#include <QObject>
#include <QString>

#include <exception>
#include <memory>
#include <string>
#include <utility>

class QKeyEvent;
class QLabel;

namespace qv {

class TEditButton;
class TImageList;
class TIniSettings;
class TPwdBase;
class TPwdMgrDeskApp;

namespace res::data {
#define QV_DATA_STRINGS(X)                                   \
    X(sUnableToLoadImage, "Unable to load image \"%s\".") \
    X(sInvalidPngIconFormat, "Invalid png icon format.")
#define QV_DATA_CONSTANT(ident, text) constexpr char ident[] = text;
QV_DATA_STRINGS(QV_DATA_CONSTANT)
#undef QV_DATA_CONSTANT
}  // namespace res::data

inline constexpr char kSupportEmail[] = "support@quorvane.org";
inline constexpr char kWebSite[] = "https://quorvane.org";

/// Indices in Images16 of the open-folder and open-database images.
extern int FolderOpenImageIndex;
extern int DbOpenImageIndex;
/// The background icons are adapted to: the window colour until the main window sets the form
/// colour before it loads its tool-bar images.
extern QColor ThemeReferenceColor;

class TDM final : public QObject {
    Q_OBJECT
public:
    explicit TDM(QObject* owner = nullptr);
    /// Runs DataModuleDestroy.
    ~TDM() override;

    /// The program's start: title, controller, edit-button hook, settings store, icon list.
    void Startup();
    /// Frees the settings store, then the controller, then logs that the program has finished.
    void DataModuleDestroy();

    TImageList* Images16 = nullptr;
    std::unique_ptr<TIniSettings> Settings;
    int ItemIconBase = 9;
    int BuiltInImageCount = 31;

    TPwdMgrDeskApp* App() const { return m_app.get(); }

    /// Fills Images16 with the built-in images, in their fixed order.
    void FillImages16();
    /// Clears list and fills it so; returns the index of the first item icon and the count.
    static std::pair<int, int> FillImages16Into(TImageList& list);

    /// A PNG icon from the program's resources: border trimmed for small sizes, fitted into a
    /// size x size square (0 keeps its size) and adapted to the theme (themeStrength 0: not at
    /// all, below 0: by the reference colour, above 0: that strength). 32-bit RGBA.
    static QImage LoadPngIcon(const std::string& name, int size, int themeStrength);
    /// The same for the PNG at path (a resource path or a file); name chooses the border.
    static QImage LoadPngIconFrom(const QString& path, const std::string& name, int size, int themeStrength);
    /// Appends the icon at the list's size with automatic theme strength.
    static void AddIcon(const std::string& name, TImageList& list);
    /// The icon as the picture of image, at the label's width.
    static void LoadImage(const std::string& name, QLabel& image, int themeStrength);
    /// Dest := greyed copies of every image of source.
    static void MakeDisabledImages(const TImageList& source, TImageList& dest);

    /// The index in Images16 of item icon id of db: -1 no icon, 0 to 21 built in, 22 + k the
    /// database's own icon k. Loads the database's icons into the list on first use, and again
    /// after they change.
    int GetImageIndex(TPwdBase& db, int iconId);
    /// Removes the databases' icons from Images16; each database loads them again when next used.
    void ResetDatabaseIcons();

    /// Registered as scale handler: gives every edit-with-button without a key handler of its own
    /// the one below.
    static void HookEditButton(void* data, QObject* owner, QObject* component);
    /// Ctrl+Space and Alt+Down click the button.
    static bool EditButtonKeyDown(TEditButton& sender, QKeyEvent& key);

private:
    std::unique_ptr<TPwdMgrDeskApp> m_app;
    bool m_destroyed = false;
};

/// The one data module, while it exists.
extern TDM* DM;

/// The box that reports a failed start (or an exception out of the event loop): the title "Error"
/// and the exception's message as the text, where every window manager shows it in full.
struct TErrorBoxText {
    std::string Title;
    std::string Text;
};
TErrorBoxText StartupErrorBox(std::exception_ptr error);

}  // namespace qv
