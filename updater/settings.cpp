/*
 * One zero-initialized settings record per process, reached only through UPDTSettingsGet.
 */
#include "updater/settings.h"

namespace {

UPDT_SETTINGS g_settings;

}  // namespace

UPDT_SETTINGS* UPDTSettingsGet() { return &g_settings; }
