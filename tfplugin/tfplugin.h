// Everything provider code needs of the serving layer. Provider code never sees
// protobuf or msgpack.
#pragma once

#include "tfplugin/diag.h"      // Diagnostics, Diagnostic, Severity
#include "tfplugin/planned.h"   // KeepPlanned, SettlePaid
#include "tfplugin/provider.h"  // Provider, Resource, DataSource and their requests/responses
#include "tfplugin/schema.h"    // Schema, Attribute builders, validators, plan modifiers, defaults
#include "tfplugin/serve.h"     // Serve
#include "tfplugin/state.h"     // State, Plan, Config
#include "tfplugin/types.h"     // String, Int64, Float64, Bool, List<T>, Map<T>, Field, Model
#include "tfplugin/value.h"     // Value, Type, Path
