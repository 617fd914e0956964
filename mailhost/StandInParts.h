// The scan pipeline's parts the start and stop sequences and the class-object
// entries call: the component holder and the stream scanner.
#pragma once

#include "mailhost/scan/ScanUtils.h"
#include "mailhost/scan/StreamScanner.h"
