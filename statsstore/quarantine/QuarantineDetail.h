// Helpers shared by the quarantine sources; not part of the store's interface.
#pragma once

#include "statsstore/db/DBTable.h"

#include "platform/automation/AtlTypes.h"
#include "platform/automation/OleAuto.h"

#include <functional>
#include <string>

namespace QuarantineDetail {

// The text of a value (a BSTR with its whole length); empty when it has none.
std::wstring TextOf(const VARIANT& value);
std::wstring TextOf(BSTR value);
// A VT_BSTR of the whole text.
CComVariant TextVariant(const std::wstring& text);

// Every element of an item id array in index order, read as text (a null array
// has none).
void ForEachItemId(SAFEARRAY* ids, const std::function<void(const std::wstring&)>& action);

// A SAFEARRAY(VARIANT) with lower bound 0, destroyed unless detached.
class VariantVector {
public:
    explicit VariantVector(size_t count);
    ~VariantVector();
    VariantVector(const VariantVector&) = delete;
    VariantVector& operator=(const VariantVector&) = delete;
    void Put(LONG index, const VARIANT& value);
    // Hands the array over as VT_ARRAY|VT_VARIANT.
    CComVariant AsVariant();
    SAFEARRAY* Detach();

private:
    SAFEARRAY* m_array = nullptr;
};

// BEGIN IMMEDIATE at construction, ROLLBACK unless committed.
class Transaction {
public:
    explicit Transaction(const DBConnectionPtr& connection);
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    void Commit();
    void Rollback() noexcept;

private:
    DBConnectionPtr m_connection;
    bool m_open = true;
};

// Level 3 lines: "Error in <where>: <hr>", a skipped body file path, a plain text.
void Error(const char* file, int line, const char* where, HRESULT hr);
void Skipped(const char* file, int line, const char* where, const std::wstring& path);
void Info(const char* file, int line, const std::wstring& text);

} // namespace QuarantineDetail
