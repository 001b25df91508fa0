#include "recording_sampler.h"
