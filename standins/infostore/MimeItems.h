// The items of one message's bytes and the message rebuilt after their verdicts, for
// sources that hold whole messages (Maildir files, a mail server's store).
#pragma once

#include "standins/infostore/ItemSource.h"

#include <string>
#include <vector>

namespace infostore {

void InitMime();

// A body item ("<name>/body") and one item per attachment ("<name>/<n>:<file>"), each
// with the message's envelope properties.
bool MessageItems(const std::string& bytes, const std::string& name, const std::string& mailbox,
                  const std::string& folder, SourceMessage* out, std::string* why);

enum class Rebuilt { Unchanged, Rewritten, Removed };
// outcomes as the host gives them for MessageItems' items. False when the message no
// longer has the parts the items came from.
bool RebuildMessage(const std::string& bytes, const std::vector<ItemOutcome>& outcomes, Rebuilt* result,
                    std::string* rebuilt, std::string* why);

} // namespace infostore
