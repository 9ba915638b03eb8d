#include "foundation/bs_root.h"

// Constant data, so the records exist before any constructor runs.
constinit const ClassRecord BSRootClass = {"BSRoot", nullptr};

BSRoot::~BSRoot() = default;
