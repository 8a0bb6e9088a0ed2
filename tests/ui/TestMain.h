#pragma once

// What the widget tests' main sets up for the whole run.

#include <string>

namespace qv::test {

/// Where Qt's own settings (a file dialog's folders and view) go during the run: a folder of its
/// own, removed at the end, so that no test writes the user's.
const std::string& RunQtSettingsFolder();

}  // namespace qv::test
