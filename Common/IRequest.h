// A queued job. Whoever queues a job creates it with new; whoever runs it deletes it,
// through the virtual destructor, right after Execute returns. A queue that stops
// deletes what it could not run. The log writer and the thread pools share this type.
#pragma once

class IRequest {
public:
    virtual void Execute() = 0;
    virtual ~IRequest() {}
};
