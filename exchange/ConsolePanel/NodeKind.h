// The kinds of console tree nodes, shared with the console tree: the first argument of
// Setup3. 24 means that no node is shown (the shown view is being hidden).
#pragma once

struct NodeKind {
    enum : unsigned {
        Exchange = 0,
        Server = 1,
        Profiles = 2,
        Profile = 3,
        Groups = 4,
        Filtering = 5,
        Disclaimers = 6,
        Notifications = 7,
        Scanning = 8,
        Quarantine = 9,
        Statistics = 10,
        Spam = 11,
        Settings = 12,
        Version = 13,
        Mail = 14,
        EventLog = 15,
        NotificationSpam = 16,
        NotificationFiltered = 17,
        NotificationSuspicious = 18,
        NotificationBadObject = 19,
        Reports = 20,
        CuredMails = 21,
        NotCuredMails = 22,
        Group = 23,
        None = 24,
    };
};
