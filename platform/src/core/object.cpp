#include "core/object.h"

#include "core/mutex.h"

#include <string>
#include <vector>

namespace platform {

class ObjectRegistry {
  public:
    static ObjectRegistry& instance() {
        static ObjectRegistry* registry = new ObjectRegistry; // outlives static destructors
        return *registry;
    }

    void add(TrackedObject* object) {
        MutexLock lock(mutex_);
        object->next_ = head_;
        if (head_)
            head_->prev_ = object;
        head_ = object;
        ++count_;
    }

    void remove(TrackedObject* object) {
        MutexLock lock(mutex_);
        if (object->prev_)
            object->prev_->next_ = object->next_;
        else
            head_ = object->next_;
        if (object->next_)
            object->next_->prev_ = object->prev_;
        --count_;
    }

    long count() {
        MutexLock lock(mutex_);
        return count_;
    }

    long references() {
        MutexLock lock(mutex_);
        long sum = 0;
        for (TrackedObject* o = head_; o; o = o->next_)
            sum += o->references();
        return sum;
    }

    std::vector<std::string> names() {
        MutexLock lock(mutex_);
        std::vector<std::string> result;
        for (TrackedObject* o = head_; o; o = o->next_)
            result.push_back(std::string(o->typeName()) +
                             " refs=" + std::to_string(o->references()));
        return result;
    }

  private:
    Mutex mutex_;
    TrackedObject* head_ PLATFORM_GUARDED_BY(mutex_) = nullptr;
    long count_ PLATFORM_GUARDED_BY(mutex_) = 0;
};

TrackedObject::TrackedObject(const char* typeName) : typeName_(typeName) {
    ObjectRegistry::instance().add(this);
}

TrackedObject::~TrackedObject() {
    ObjectRegistry::instance().remove(this);
}

long liveObjectCount() {
    return ObjectRegistry::instance().count();
}
long outstandingReferenceCount() {
    return ObjectRegistry::instance().references();
}
std::vector<std::string> liveObjectDescriptions() {
    return ObjectRegistry::instance().names();
}

} // namespace platform
