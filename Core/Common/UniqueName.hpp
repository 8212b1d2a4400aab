#pragma once
// File-local names that stay apart when several source files are compiled as one translation unit
// (the unity build joins neighbouring files): OSTREL_UNIQUE_NAME(registered) is `registered`
// followed by a number no other use in the translation unit gets. For the objects a file defines
// only for their initialiser's side effect, such as a class-factory registration:
//
//     [[maybe_unused]] bool const OSTREL_UNIQUE_NAME(registered) = Serialization::registerClass<X>("X");
#define OSTREL_UNIQUE_NAME_JOIN2(a, b) a##b
#define OSTREL_UNIQUE_NAME_JOIN(a, b) OSTREL_UNIQUE_NAME_JOIN2(a, b)
#define OSTREL_UNIQUE_NAME(base) OSTREL_UNIQUE_NAME_JOIN(base##_, __COUNTER__)
