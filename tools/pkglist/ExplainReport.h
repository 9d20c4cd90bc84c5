// What an explained load means, in words: one sentence per list and per
// answer, the JSON document and the table that pkglist explain prints.
#pragma once

#include <string>

#include "Explain.h"
#include "ListJson.h"

// What a list's state means for the answers, in one sentence.
std::string ListEffect(const SCatalogueLoad& load, EPkgList role);
// Why the id answers what it does, in one sentence.
std::string AnswerReason(const SCatalogueLoad& load, const SIdExplanation& id);

CJson ExplanationToJson(const SCatalogueLoad& load);
void PrintExplanation(const SCatalogueLoad& load, bool bColour);

// Colour only on a terminal, and never when NO_COLOR is set.
bool UseColour();
