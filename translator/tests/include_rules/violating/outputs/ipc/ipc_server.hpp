// An output that reaches into another output: the check must refuse it.
#include "outputs/nats/nats_client.hpp"
