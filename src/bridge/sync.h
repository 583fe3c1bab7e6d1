// The sync subscriptions: the registry of running server-sent-events streams, the messages
// written to the pages' channels, the stream's parser and the subscription task.
#pragma once

#include "bridge/states.h"
