#pragma once
// The provider interfaces are shared by both magnetic models.
#include "Models/Electromagnetics/Common/ContributionProviders.hpp"
