// IConsoleNameSpace2: the console's scope pane as the tree of nodes fills it. The
// console program implements it on its console object; the tree queries it from the
// console it is given (also from the one the console control passes back).
//
// What a node may rely on:
// - InsertItem appends the item as the last child of item.relativeID and writes the
//   new item's id into item.ID. The item's lParam is the node: the console asks the
//   tree for the node's text (displayname MMC_CALLBACK) at once and again after
//   SetItem, and for its images. With SDI_CHILDREN in the mask and cChildren 0 the
//   item shows no expander; otherwise it does.
// - DeleteItem(item, FALSE) removes the item's children only; TRUE removes the item
//   with its whole subtree. Ids of removed items are never given out again.
// - GetChildItem gives the first child item's id, or 0 when the item has none.
// - Expand expands the item and sends it the expand notification (its children are
//   then inserted by the tree), also when it was expanded before.
#pragma once

#include "platform/base/Unknwn.h"

#include <cstdint>

typedef intptr_t HSCOPEITEM;

enum : unsigned {
    SDI_STR = 0x2,
    SDI_IMAGE = 0x4,
    SDI_OPENIMAGE = 0x8,
    SDI_STATE = 0x10,
    SDI_PARAM = 0x20,
    SDI_CHILDREN = 0x40,
};

// The display text is asked of the tree when it shows.
#define MMC_CALLBACK ((const wchar_t*)(intptr_t)-1)

struct SCOPEDATAITEM {
    unsigned mask = 0;
    const wchar_t* displayname = nullptr;
    int nImage = 0;
    int nOpenImage = 0;
    unsigned nState = 0;
    int cChildren = 0;
    intptr_t lParam = 0;
    HSCOPEITEM relativeID = 0;
    HSCOPEITEM ID = 0;
};

// {255F18CC-65DB-11D1-A7DC-00C04FD8D565}
STRATA_DEFINE_GUID(IID_IConsoleNameSpace2, 0x255F18CC, 0x65DB, 0x11D1, 0xA7, 0xDC, 0x00, 0xC0, 0x4F, 0xD8,
                   0xD5, 0x65);

struct IConsoleNameSpace2 : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE InsertItem(SCOPEDATAITEM* item) = 0;
    virtual HRESULT STDMETHODCALLTYPE DeleteItem(HSCOPEITEM item, BOOL deleteThis) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetChildItem(HSCOPEITEM item, HSCOPEITEM* child) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetItem(HSCOPEITEM item) = 0;
    virtual HRESULT STDMETHODCALLTYPE Expand(HSCOPEITEM item) = 0;

protected:
    ~IConsoleNameSpace2() = default;
};
template <> struct InterfaceId<IConsoleNameSpace2> {
    static constexpr const IID& value = IID_IConsoleNameSpace2;
};
