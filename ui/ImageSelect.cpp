/*
 * The setters only record the database, the extra first image and the selected position they are
 * given.
 */
#include "ui/ImageSelect.h"

namespace qv {

TImageSelector::TImageSelector(QWidget* parent) : QToolButton(parent) {}
TImageSelector::~TImageSelector() = default;
void TImageSelector::SetDatabase(TPwdBase* db) { m_database = db; }
void TImageSelector::SetFirstImage(int index) { m_firstImage = index; }
void TImageSelector::SetSelected(int position) { m_selected = position; }

}  // namespace qv
