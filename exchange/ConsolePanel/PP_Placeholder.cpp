/*
 * Registers template 200 at program start, so that the constructor finds it by number.
 */
#include "exchange/ConsolePanel/PP_Placeholder.h"

namespace {

const bool kTemplate = ConsolePanel::RegisterDialogTemplate({200, 250, 62, L"Property Page", {}});

} // namespace

CPP_Placeholder::CPP_Placeholder() : CPPageMMC(200) {
    (void)kTemplate;
}
