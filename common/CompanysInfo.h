// The company list both deliverables read: every company as {"id", "caption"}.
#pragma once
#include "runtime/base/SuperObjectEx.h"

// [{"id": companyid, "caption"}] in the order the database returns them. Database errors are
// thrown.
TJson SearchCompanysInfo();
