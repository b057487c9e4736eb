#include "printing/jobs/ClientJobParser.h"
