#include "launcher/update/updater.h"

namespace update {

const base::Error ErrUpToDate = base::Sentinel("update: already up to date");

}  // namespace update
