/*
 * Restores the download root to its empty start value between tests.
 */
#include "game/launch/DownloadConfig.h"

void DownloadConfig::ResetForTests() { downLoadPath = ""; }
