#pragma once

// A list of images of one fixed size, as menus, tool bars, trees and lists take their icons
// from. A QObject so that a form owns its lists and the scaler finds them among its children.

#include <QIcon>
#include <QImage>
#include <QObject>
#include <QPixmap>

#include <vector>

namespace qv {

class TImageList final : public QObject {
    Q_OBJECT
public:
    TImageList(int width, int height, QObject* parent = nullptr);

    int Width() const { return m_width; }
    int Height() const { return m_height; }
    int Count() const { return static_cast<int>(m_images.size()); }
    /// Appends image, scaled to the list's size when it has another; returns its index.
    int Add(const QImage& image);
    void Delete(int index);
    void Clear();
    /// The image at index as stored (the list's size, 32 bits with alpha).
    const QImage& Image(int index) const;
    QPixmap Pixmap(int index) const;
    QIcon Icon(int index) const;
    /// New image dimensions; the images are re-added at the new size.
    void SetSize(int width, int height);

private:
    QImage Fitted(const QImage& image) const;

    int m_width;
    int m_height;
    std::vector<QImage> m_images;
};

}  // namespace qv
