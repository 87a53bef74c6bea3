// The OPNsense integration's texts for the pages, over the bridge's own.
#pragma once

#include "integrations/bridge/pages.h"

namespace vantor::opnsense {

const bridge::Texts& mainTexts();

}  // namespace vantor::opnsense
