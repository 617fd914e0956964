/*
 * Turns one spam action value into its word by exact match, so a combination such as 3 gives empty
 * text.
 */
#include "mailhost/registration/SpamActionText.h"

std::wstring SpamActionText(LONG value) {
    switch (value) {
    case 1:
        return L"Subject";
    case 2:
        return L"Junk";
    case 4:
        return L"None";
    case 8:
        return L"Reject";
    case 16:
        return L"Delete";
    case 32:
        return L"Redirect";
    default:
        return std::wstring();
    }
}
