// Forward declarations of the VI client classes that the provider core keeps pointers to
// (the session fields of a data-source record), so that the core's headers need not pull
// in the whole VI client layer. The classes themselves are defined by the VI client layer.
#pragma once

class ViApiStub;
class ServiceContent;
class UserSession;
class ManagedObjectReference;
class PerfCounterInfo;
class PerfCounterInfo_Array;
class TraversalSpec;
class PropertyFilterSpec;
class PropertyFilterSpec_Array;
class ObjectContent;
class ObjectContent_Array;
