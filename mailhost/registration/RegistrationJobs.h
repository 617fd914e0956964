// Where the registration's jobs (quarantine, notifications) and its agent events
// go. The main service plugs its shared request pool and its management-agent
// connector in at start-up; unset, a job runs at once on the calling thread and
// an event goes nowhere.
#pragma once

#include "Common/Helpers/ServiceUtils.h"
#include "Common/IRequest.h"

#include <string>

// Takes ownership of the job: runs it once and deletes it (or deletes it unrun).
typedef void (*RegistrationJobQueue)(IRequest* job);
void SetRegistrationJobQueue(RegistrationJobQueue queue);
void QueueRegistrationJob(IRequest* job);

// The management-agent connector's virus event (message properties, detections,
// action counter name). Must not throw.
typedef void (*VirusEventForwarder)(const PropertyMap& messageProperties, const VirusMap& viruses,
                                    const std::wstring& action);
void SetVirusEventForwarder(VirusEventForwarder forwarder);
void ForwardVirusEvent(const PropertyMap& messageProperties, const VirusMap& viruses,
                       const std::wstring& action);
