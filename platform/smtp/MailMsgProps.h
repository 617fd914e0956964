// Property ids, status values and command-status flags of the SMTP transport's mail
// message and command context, as the transport's event sinks use them.
#pragma once

#include "platform/base/WinTypes.h"

// Message properties.
#define IMMPID_MP_SENDER_ADDRESS_SMTP 0x1003
#define IMMPID_MP_MESSAGE_STATUS 0x1014
#define IMMPID_MP_RFC822_MSG_ID 0x1020
#define IMMPID_MP_RFC822_MSG_SUBJECT 0x1021
#define IMMPID_MP_RFC822_FROM_ADDRESS 0x1022
#define IMMPID_MP_RFC822_TO_ADDRESS 0x1023
#define IMMPID_MP_RFC822_CC_ADDRESS 0x1024
#define IMMPID_MP_RFC822_BCC_ADDRESS 0x1025
// Set (as a Bool) by the transport for a message that was submitted on this host
// (a pickup or an authenticated local client) rather than received from a peer. No
// Windows counterpart: sinks that tell outgoing from incoming mail read it.
#define IMMPID_MP_LOCAL_SUBMISSION 0x10F0

// Recipient properties.
#define IMMPID_RP_ADDRESS_SMTP 0x2009

// Values of IMMPID_MP_MESSAGE_STATUS.
#define MP_STATUS_SUCCESS 0
#define MP_STATUS_RETRY 1
#define MP_STATUS_ABORT_DELIVERY 2

// Ids that AllocPropIDRange hands out start here, above every fixed id.
#define IMMPID_CP_START 0x10000

// Command status of an inbound SMTP command (ISmtpInCommandContext::SetCommandStatus).
#define EXPE_SUCCESS 0x00000000
#define EXPE_DROP_SESSION 0x00010000
#define EXPE_COMPLETE_FAILURE 0x00080000

// The message object's "no such property (in the asked form)".
#ifndef STG_E_UNKNOWN
#define STG_E_UNKNOWN ((HRESULT)0x800300FDL)
#endif
