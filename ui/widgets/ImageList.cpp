/*
 * Stores every image as RGBA8888 at the list's width and height, so Image, Pixmap and Icon all
 * hand out pictures of one format and size. Delete and Image throw std::out_of_range for an index
 * outside 0..Count()-1.
 */
#include "ui/widgets/ImageList.h"

#include <stdexcept>
#include <string>

namespace qv {

TImageList::TImageList(int width, int height, QObject* parent) : QObject(parent), m_width(width), m_height(height) {}

QImage TImageList::Fitted(const QImage& image) const {
    // Conversion comes first, so an image that already has the right size is still stored as
    // RGBA8888.
    QImage out = image.convertToFormat(QImage::Format_RGBA8888);
    // The aspect ratio is ignored: a 32×16 image in a 16×16 list is squeezed to half its width.
    if (out.width() != m_width || out.height() != m_height)
        out = out.scaled(m_width, m_height, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    return out;
}

int TImageList::Add(const QImage& image) {
    m_images.push_back(Fitted(image));
    return Count() - 1;
}

void TImageList::Delete(int index) {
    if (index < 0 || index >= Count()) throw std::out_of_range("image index " + std::to_string(index));
    m_images.erase(m_images.begin() + index);
}

void TImageList::Clear() { m_images.clear(); }

const QImage& TImageList::Image(int index) const {
    if (index < 0 || index >= Count()) throw std::out_of_range("image index " + std::to_string(index));
    return m_images[static_cast<std::size_t>(index)];
}

QPixmap TImageList::Pixmap(int index) const { return QPixmap::fromImage(Image(index)); }

QIcon TImageList::Icon(int index) const { return QIcon(Pixmap(index)); }

void TImageList::SetSize(int width, int height) {
    m_width = width;
    m_height = height;
    // Each stored image is scaled again from its current, already fitted copy.
    for (QImage& image : m_images) image = Fitted(image);
}

}  // namespace qv
