/*
 * Keeps MAPI properties in memory, copies them out into MAPI buffers and serves rows of them as a
 * table. PropBag turns an incoming SPropValue into a Prop and files it by property id; Find gives
 * it back, converting between the two string types on request. On the way out, CopyValues gathers
 * the wanted Props and Fill writes them into one root buffer, a path shared by CopyProps and the
 * table's QueryRows. The table never changes its rows: restricting and seeking only alter which
 * ones are visible and where reading goes on.
 */
#include "platform/mapi/MapiObjects.h"

#include "platform/base/Text.h"

#include <cstring>

namespace platform::mapi {

// Numeric types go to number, PT_UNICODE to text, PT_STRING8 and PT_BINARY to bytes. The bag is
// touched only at the end, so a refused value leaves what was stored before.
HRESULT PropBag::Set(const SPropValue& value) {
    Prop prop;
    prop.tag = value.ulPropTag;
    switch (PROP_TYPE(value.ulPropTag)) {
    case PT_I2:
        prop.number = value.Value.i;
        break;
    case PT_LONG:
        prop.number = value.Value.l;
        break;
    case PT_BOOLEAN:
        prop.number = value.Value.b ? 1 : 0;
        break;
    case PT_I8:
        prop.number = value.Value.li;
        break;
    case PT_STRING8:
        if (!value.Value.lpszA)
            return MAPI_E_INVALID_PARAMETER;
        prop.bytes = value.Value.lpszA;
        break;
    case PT_UNICODE:
        if (!value.Value.lpszW)
            return MAPI_E_INVALID_PARAMETER;
        prop.text = value.Value.lpszW;
        break;
    case PT_BINARY:
        if (value.Value.bin.cb > 0 && !value.Value.bin.lpb)
            return MAPI_E_INVALID_PARAMETER;
        prop.bytes.assign(reinterpret_cast<const char*>(value.Value.bin.lpb), value.Value.bin.cb);
        break;
    default:
        return MAPI_E_INVALID_TYPE;
    }
    // The key is the id without the type, so a new value replaces an old one of the same id even
    // if the types differ.
    props_[PROP_ID(prop.tag)] = std::move(prop);
    return S_OK;
}

void PropBag::SetLong(ULONG tag, LONG value) {
    Prop prop;
    prop.tag = tag;
    prop.number = value;
    Set(prop);
}

void PropBag::SetText(ULONG tag, const std::wstring& value) {
    Prop prop;
    // Find and Fill go by the tag's type, so it has to match the field used here: 0x0037001E is
    // stored as 0x0037001F.
    prop.tag = CHANGE_PROP_TYPE(tag, PT_UNICODE);
    prop.text = value;
    Set(prop);
}

void PropBag::SetBinary(ULONG tag, const std::string& value) {
    Prop prop;
    prop.tag = tag;
    prop.bytes = value;
    Set(prop);
}

bool PropBag::Find(ULONG tag, Prop& out) const {
    auto it = props_.find(PROP_ID(tag));
    if (it == props_.end())
        return false;
    const Prop& stored = it->second;
    ULONG want = PROP_TYPE(tag), have = PROP_TYPE(stored.tag);
    if (want == have || want == PT_UNSPECIFIED) {
        out = stored;
        return true;
    }
    // From here on out carries the requested tag. If the types do not convert, its value stays
    // empty and the result is false.
    out = Prop();
    out.tag = tag;
    if (want == PT_UNICODE && have == PT_STRING8) {
        out.text = FromUtf8(stored.bytes);
        return true;
    }
    if (want == PT_STRING8 && have == PT_UNICODE) {
        out.bytes = ToUtf8(stored.text);
        return true;
    }
    return false;
}

std::wstring PropBag::Text(ULONG tag) const {
    Prop prop;
    return Find(CHANGE_PROP_TYPE(tag, PT_UNICODE), prop) ? prop.text : std::wstring();
}

LONGLONG PropBag::Number(ULONG tag, LONGLONG fallback) const {
    Prop prop;
    // Apart from PT_UNSPECIFIED, the type must match exactly: asking with a PT_I8 tag for a value
    // stored as PT_LONG gives the fallback.
    return Find(tag, prop) ? prop.number : fallback;
}

bool PropBag::Has(ULONG tag) const {
    Prop prop;
    return Find(tag, prop);
}

std::vector<Prop> PropBag::All() const {
    std::vector<Prop> all;
    for (const auto& entry : props_)
        all.push_back(entry.second);
    return all;
}

namespace {

// Fills one value; texts and data go into blocks chained to root.
HRESULT Fill(const Prop& prop, void* root, SPropValue& value) {
    value.ulPropTag = prop.tag;
    switch (PROP_TYPE(prop.tag)) {
    case PT_I2:
        value.Value.i = short(prop.number);
        return S_OK;
    case PT_LONG:
        value.Value.l = LONG(prop.number);
        return S_OK;
    case PT_ERROR:
        value.Value.err = SCODE(prop.number);
        return S_OK;
    case PT_BOOLEAN:
        value.Value.b = prop.number ? 1 : 0;
        return S_OK;
    case PT_I8:
        value.Value.li = prop.number;
        return S_OK;
    case PT_STRING8: {
        void* text = nullptr;
        HRESULT hr = MAPIAllocateMore(ULONG(prop.bytes.size() + 1), root, &text);
        if (FAILED(hr))
            return hr;
        std::memcpy(text, prop.bytes.c_str(), prop.bytes.size() + 1);
        value.Value.lpszA = static_cast<LPSTR>(text);
        return S_OK;
    }
    case PT_UNICODE: {
        void* text = nullptr;
        // The size is in bytes and includes the terminator: "ab" takes 6 where wchar_t has two
        // bytes and 12 where it has four.
        HRESULT hr = MAPIAllocateMore(ULONG((prop.text.size() + 1) * sizeof(wchar_t)), root, &text);
        if (FAILED(hr))
            return hr;
        std::memcpy(text, prop.text.c_str(), (prop.text.size() + 1) * sizeof(wchar_t));
        value.Value.lpszW = static_cast<LPWSTR>(text);
        return S_OK;
    }
    case PT_BINARY: {
        void* data = nullptr;
        HRESULT hr = MAPIAllocateMore(ULONG(prop.bytes.size() ? prop.bytes.size() : 1), root, &data);
        if (FAILED(hr))
            return hr;
        std::memcpy(data, prop.bytes.data(), prop.bytes.size());
        value.Value.bin.cb = ULONG(prop.bytes.size());
        value.Value.bin.lpb = static_cast<LPBYTE>(data);
        return S_OK;
    }
    default:
        return MAPI_E_INVALID_TYPE;
    }
}

// The row's values for the columns, as one buffer.
HRESULT CopyValues(const PropBag& bag, const std::vector<ULONG>& tags, bool all, ULONG* count,
                   LPSPropValue* out, bool* missing) {
    std::vector<Prop> props;
    if (all) {
        props = bag.All();
    } else {
        for (ULONG tag : tags) {
            Prop prop;
            if (!bag.Find(tag, prop)) {
                // The slot is filled rather than skipped, so value i always answers tag i. Tag
                // 0x0037001F becomes 0x0037000A with MAPI_E_NOT_FOUND as its number, which Fill
                // narrows back to an SCODE.
                prop = Prop();
                prop.tag = CHANGE_PROP_TYPE(tag, PT_ERROR);
                prop.number = MAPI_E_NOT_FOUND;
                *missing = true;
            }
            props.push_back(std::move(prop));
        }
    }
    void* root = nullptr;
    // Room for at least one value, so an empty result is still a buffer to free. This block is
    // both the array and the root that Fill chains strings and data to, so one MAPIFreeBuffer
    // releases everything.
    HRESULT hr = MAPIAllocateBuffer(ULONG(sizeof(SPropValue) * (props.empty() ? 1 : props.size())), &root);
    if (FAILED(hr))
        return hr;
    auto* values = static_cast<LPSPropValue>(root);
    for (size_t i = 0; i < props.size(); ++i) {
        if (FAILED(hr = Fill(props[i], root, values[i]))) {
            MAPIFreeBuffer(root);
            return hr;
        }
    }
    *count = ULONG(props.size());
    *out = values;
    return S_OK;
}

} // namespace

HRESULT CopyProps(const PropBag& bag, LPSPropTagArray tags, ULONG* count, LPSPropValue* out) {
    if (!count || !out)
        return MAPI_E_INVALID_PARAMETER;
    *count = 0;
    *out = nullptr;
    std::vector<ULONG> wanted;
    // A null list means all values, while a list with no tags gives none.
    if (tags)
        wanted.assign(tags->aulPropTag, tags->aulPropTag + tags->cValues);
    bool missing = false;
    HRESULT hr = CopyValues(bag, wanted, !tags, count, out, &missing);
    if (FAILED(hr))
        return hr;
    return missing ? MAPI_W_ERRORS_RETURNED : S_OK;
}

HRESULT SetPropsOn(PropBag& bag, ULONG count, LPSPropValue values, LPSPropProblemArray* problems) {
    if (problems)
        *problems = nullptr;
    if (count > 0 && !values)
        return MAPI_E_INVALID_PARAMETER;
    std::vector<SPropProblem> failed;
    for (ULONG i = 0; i < count; ++i) {
        // A refused value does not stop the rest, and the call can still return S_OK; only the
        // problem array tells which index failed.
        HRESULT hr = bag.Set(values[i]);
        if (FAILED(hr))
            failed.push_back(SPropProblem{i, values[i].ulPropTag, hr});
    }
    if (problems && !failed.empty()) {
        void* block = nullptr;
        HRESULT hr = MAPIAllocateBuffer(
            ULONG(offsetof(SPropProblemArray, aProblem) + failed.size() * sizeof(SPropProblem)), &block);
        if (FAILED(hr))
            return hr;
        auto* array = static_cast<LPSPropProblemArray>(block);
        array->cProblem = ULONG(failed.size());
        for (size_t i = 0; i < failed.size(); ++i)
            array->aProblem[i] = failed[i];
        *problems = array;
    }
    return S_OK;
}

namespace {

class Table : public MapiObject<IMAPITable> {
public:
    explicit Table(std::vector<PropBag> rows) : rows_(std::move(rows)) {
        // The first row sets the default columns, so a property found only in later rows stays out
        // until SetColumns names it.
        if (!rows_.empty())
            for (const Prop& prop : rows_.front().All())
                columns_.push_back(prop.tag);
        view_.reserve(rows_.size());
        for (size_t i = 0; i < rows_.size(); ++i)
            view_.push_back(i);
    }

    HRESULT STDMETHODCALLTYPE SetColumns(LPSPropTagArray tags, ULONG) override {
        if (!tags)
            return MAPI_E_INVALID_PARAMETER;
        columns_.assign(tags->aulPropTag, tags->aulPropTag + tags->cValues);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Restrict(LPSRestriction restriction, ULONG) override {
        // Starts again from all rows, so a new restriction replaces the last one instead of
        // narrowing it. The result is built aside; a refused restriction leaves view and cursor as
        // they were.
        std::vector<size_t> view;
        for (size_t i = 0; i < rows_.size(); ++i) {
            bool keep = true;
            if (restriction) {
                if (restriction->rt != RES_PROPERTY)
                    return MAPI_E_TOO_COMPLEX;
                const SPropertyRestriction& r = restriction->res.resProperty;
                if ((r.relop != RELOP_EQ && r.relop != RELOP_NE) || !r.lpProp)
                    return MAPI_E_TOO_COMPLEX;
                // Passing the wanted value through a bag gives it the same form as stored ones, so
                // the fields can be compared directly.
                PropBag probe;
                if (FAILED(probe.Set(*r.lpProp)))
                    return MAPI_E_TOO_COMPLEX;
                Prop have, want;
                probe.Find(r.lpProp->ulPropTag, want);
                // All three fields are compared, since Set leaves those a type does not use at
                // their defaults. A row without the property is not equal, so RELOP_NE keeps it.
                bool equal = rows_[i].Find(r.ulPropTag, have) && have.number == want.number &&
                             have.text == want.text && have.bytes == want.bytes;
                keep = r.relop == RELOP_EQ ? equal : !equal;
            }
            if (keep)
                view.push_back(i);
        }
        view_ = std::move(view);
        cursor_ = 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SortTable(LPSSortOrderSet sort, ULONG) override {
        // Rows stay in the order given to MakeTable; even one sort key is refused.
        return sort && sort->cSorts > 0 ? MAPI_E_TOO_COMPLEX : S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetRowCount(ULONG, ULONG* count) override {
        if (!count)
            return MAPI_E_INVALID_PARAMETER;
        *count = ULONG(view_.size());
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SeekRow(ULONG origin, LONG rows, LONG* sought) override {
        if (origin != BOOKMARK_BEGINNING)
            return MAPI_E_NO_SUPPORT;
        // Clamped to the view: with 5 rows, -2 becomes 0, 3 stays 3 and 9 becomes 5, the end,
        // where QueryRows returns an empty set.
        LONG target = rows < 0 ? 0 : (size_t(rows) > view_.size() ? LONG(view_.size()) : rows);
        cursor_ = size_t(target);
        if (sought)
            *sought = target;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE QueryRows(LONG count, ULONG, LPSRowSet* out) override {
        if (!out || count < 0)
            return MAPI_E_INVALID_PARAMETER;
        *out = nullptr;
        // cursor_ never passes the end of view_ (Restrict resets it, SeekRow clamps it, the step
        // below adds at most what is left), so the subtraction cannot wrap. With 5 rows, cursor_ 3
        // and count 10, n is 2.
        size_t n = std::min(view_.size() - cursor_, size_t(count));
        void* block = nullptr;
        HRESULT hr = MAPIAllocateBuffer(ULONG(CbNewSRowSet(n ? n : 1)), &block);
        if (FAILED(hr))
            return hr;
        auto* rows = static_cast<LPSRowSet>(block);
        for (size_t i = 0; i < n; ++i) {
            bool missing = false;
            hr = CopyValues(rows_[view_[cursor_ + i]], columns_, false, &rows->aRow[i].cValues,
                            &rows->aRow[i].lpProps, &missing);
            if (FAILED(hr)) {
                // FreeProws goes by cRows, so it must cover just the i rows completed; CopyValues
                // has already freed what it built for the failing one. The cursor has not moved.
                rows->cRows = ULONG(i);
                FreeProws(rows);
                return hr;
            }
        }
        rows->cRows = ULONG(n);
        cursor_ += n;
        *out = rows;
        return S_OK;
    }

protected:
    bool Accepts(REFIID iid) const override { return iid == IID_IMAPITable || MapiObject::Accepts(iid); }

private:
    std::vector<PropBag> rows_;
    std::vector<ULONG> columns_;
    // Indexes into rows_ that pass the restriction, in row order; cursor_ is a position in this
    // list, not in rows_.
    std::vector<size_t> view_;
    size_t cursor_ = 0;
};

} // namespace

HRESULT MakeTable(std::vector<PropBag> rows, IMAPITable** out) {
    if (!out)
        return MAPI_E_INVALID_PARAMETER;
    *out = new (std::nothrow) Table(std::move(rows));
    return *out ? S_OK : MAPI_E_NOT_ENOUGH_MEMORY;
}

std::string Hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

bool FromHex(const std::string& hex, std::string& bytes) {
    if (hex.size() % 2)
        return false;
    auto value = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    };
    bytes.clear();
    for (size_t i = 0; i < hex.size(); i += 2) {
        // Two digits make a byte: "af" is 10 * 16 + 15 = 175. A bad digit stops the loop with the
        // earlier pairs already in bytes, so the content counts only when the result is true.
        int high = value(hex[i]), low = value(hex[i + 1]);
        if (high < 0 || low < 0)
            return false;
        bytes += char(high * 16 + low);
    }
    return true;
}

} // namespace platform::mapi
