// The page of a node kind whose own pages are not part of the console yet: an empty
// page on the blank template 200, with no inputs, so it never asks to save.
#pragma once

#include "exchange/ConsolePanel/PPageMMC.h"

class CPP_Placeholder : public CPPageMMC {
    Q_OBJECT
public:
    CPP_Placeholder();
    void SaveFromKillFocus() override {}
    void RegisterArgs() override { m_args.clear(); }
};
