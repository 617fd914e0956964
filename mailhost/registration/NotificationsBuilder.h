// Macro expansion: "%Name%" in a template becomes the macro's text (nothing for an
// unknown name). Names are case-sensitive, inserted values are not scanned again,
// and an unpaired "%" at the end stays with the text after it.
#pragma once

#include "mailhost/registration/MacrosesHolder.h"

#include "Common/Singleton.h"

#include <string>

class CNotificationsBuilderImpl {
public:
    virtual ~CNotificationsBuilderImpl() = default;
    void ExpandMacroses(const std::wstring& text, const MacrosMap& macros, std::wstring& output);
};

typedef stdex::singleton<CNotificationsBuilderImpl> NotificationsBuilder;
