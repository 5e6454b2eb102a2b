#pragma once
// Kept so that existing includes still build: the broker-only builders live
// in hub/detail/broker_replies.hpp, apart from the client headers.
#include "hub/detail/broker_replies.hpp"
