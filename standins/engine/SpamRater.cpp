/*
 * Rates one message in a fixed order in which the first decisive step returns: the caller's list
 * against the address in the From header, then the GTUBE string, then the summed scores of the
 * rule file. The rule file is opened again for each message that gets that far, so an edit counts
 * from the next call on; if it cannot be opened, no rule applies and the score of 0 stays under
 * the default threshold of 50. List entries, sender and patterns are lower-cased before they are
 * compared.
 */
#include "standins/engine/SpamRater.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>
#include <vector>

namespace kvengine {

namespace {

const char kGtube[] = "XJS*C4JDBQADN1.NSBN3*2IDNEN*GTUBE-STANDARD-ANTI-UBE-TEST-EMAIL*C.34X";

std::string Lower(std::string s) {
    for (char& c : s)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string Trim(std::string s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back())))
        s.pop_back();
    size_t i = 0;
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i])))
        ++i;
    return s.substr(i);
}

std::string Sender(const std::string& message) {
    std::istringstream in(message);
    std::string line;
    while (std::getline(in, line)) {
        // Trimming also drops the carriage return that getline leaves on CRLF text; without it the
        // blank line that ends the header would not look empty.
        line = Trim(line);
        if (line.empty())
            break; // end of the header
        if (Lower(line.substr(0, 5)) != "from:")
            continue;
        std::string value = Trim(line.substr(5));
        size_t open = value.find('<'), close = value.find('>');
        if (open != std::string::npos && close != std::string::npos && close > open)
            value = value.substr(open + 1, close - open - 1);
        return Lower(Trim(value));
    }
    return std::string();
}

bool Matches(const std::string& entry, const std::string& sender) {
    if (entry.empty() || sender.empty())
        return false;
    if (entry.rfind("*@", 0) == 0) {
        std::string domain = entry.substr(1); // "@domain"
        return sender.size() > domain.size() &&
               sender.compare(sender.size() - domain.size(), domain.size(), domain) == 0;
    }
    return entry == sender;
}

} // namespace

const char* SpamEngineVersion() {
    return "SpamSift 3.1.0 (kvengine)";
}

SpamVerdict RateMessage(const std::string& folder, const std::string& message, const std::string& list) {
    SpamVerdict v;
    std::string sender = Sender(message);
    std::istringstream entries(list);
    std::string line;
    while (std::getline(entries, line)) {
        line = Lower(Trim(line));
        if (line.size() < 2)
            continue;
        // The first entry that matches decides, so when both signs fit a sender the order of the
        // list settles it.
        if (line[0] == '+' && Matches(line.substr(1), sender)) {
            v.reason = "white-listed sender " + sender;
            return v;
        }
        if (line[0] == '-' && Matches(line.substr(1), sender)) {
            v.verdict = 1;
            v.score = 100;
            v.reason = "black-listed sender " + sender;
            return v;
        }
    }
    if (message.find(kGtube) != std::string::npos) {
        v.verdict = 1;
        v.score = 1000;
        v.reason = "GTUBE test message";
        return v;
    }
    long threshold = 50;
    std::string lower = Lower(message);
    std::ifstream rules(folder + "/spam-rules.txt");
    std::vector<std::string> hits;
    while (std::getline(rules, line)) {
        line = Trim(line);
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream words(line);
        std::string keyword;
        long n = 0;
        words >> keyword >> n;
        if (keyword == "threshold") {
            threshold = n;
            continue;
        }
        std::string pattern;
        std::getline(words, pattern);
        pattern = Lower(Trim(pattern));
        if (keyword == "score" && !pattern.empty() && lower.find(pattern) != std::string::npos) {
            v.score += n;
            hits.push_back(pattern + " (" + std::to_string(n) + ")");
        }
    }
    // Compared after the whole file is read, so a threshold line counts wherever it stands and the
    // last one wins; a score equal to it is already spam.
    if (v.score >= threshold)
        v.verdict = 1;
    for (const std::string& h : hits)
        v.reason += (v.reason.empty() ? "" : ", ") + h;
    if (v.reason.empty())
        v.reason = "no rule matched";
    return v;
}

} // namespace kvengine
