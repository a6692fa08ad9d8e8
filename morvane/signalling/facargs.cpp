/*
 * Converts ISDN supplementary-service arguments between BER and the module's records and octet
 * structs, in both directions. Decoders take a position and an end and return the next position,
 * the same position when nothing is there, or null on failure; that is how they chain and nest.
 * Conversions turn decoded numbers, subaddresses and names into structs with Q.931-style header
 * octets, and the struct encoders read such structs back. Argument encoders write at a moving
 * position, with Wrap nesting the constructed elements and a null position meaning that the output
 * did not fit. The operation builders at the end hand such encoders to Invoke or ResultOf, which
 * put the invoke or result framing around them.
 */
#include "morvane/signalling/facargs.h"

#include "morvane/signalling/dispatch.h"

namespace morvane {

namespace {

// Reinterprets the unsigned reading as signed, so a value of 0xFFFFFFFF arrives in a record as -1.
// The tag is not looked at, which lets callers use it for INTEGER, ENUMERATED, BOOLEAN and
// context-tagged elements alike.
int32_t IntOf(const BerElement& element) { return static_cast<int32_t>(BerUnsigned(element)); }
XString StringOf(const BerElement& element) { return XString::FromBytes(element.contents, element.length); }

// Reads one element at `at` for a decoder: false when there is nothing to
// read (the decoder returns `at` unchanged); `*fail` when something is
// there that does not fit.
bool Take(const uint8_t* at, const uint8_t* end, BerElement* element, bool* fail) {
  *fail = false;
  // A null position comes from an earlier decoder that failed, so it counts as a failure and not
  // as an absent element. It has to be tested before the comparison with `end`.
  if (at == nullptr) {
    *fail = true;
    return false;
  }
  // Reaching the end is not an error here: `*fail` stays false and the caller's record keeps the
  // values it had, which is how optional trailing elements work.
  if (at >= end) return false;
  if (!ReadBerElement(at, end, element)) {
    *fail = true;
    return false;
  }
  return true;
}

// The elements inside a constructed element, one after the other.
class Inner {
 public:
  // Covers just the contents of `outer`, so a nested decoder given At() and End() cannot run past
  // the element that encloses it.
  explicit Inner(const BerElement& outer) : at_(outer.contents), end_(outer.end) {}
  bool More() const { return at_ != nullptr && at_ < end_; }
  // The next element without consuming it; false when none or broken.
  bool Peek(BerElement* element) const { return More() && ReadBerElement(at_, end_, element); }
  const uint8_t* At() const { return at_; }
  const uint8_t* End() const { return end_; }
  void Set(const uint8_t* at) { at_ = at; }
  bool Failed() const { return at_ == nullptr; }

 private:
  const uint8_t* at_;
  const uint8_t* end_;
};

// A decoder for a SEQUENCE: resets `record` and marks it decoded, takes the
// SEQUENCE at `at` and lets `body` read what is inside. `at` when nothing
// is there, null when the SEQUENCE is broken or `body` says no, else the
// end of the SEQUENCE whatever `body` left unread.
template <typename Record, typename Body>
const uint8_t* DecodeSequence(Record* record, const uint8_t* at, const uint8_t* end, Body body) {
  *record = Record();
  // Set before anything is read, so `decoded` says that the decoder ran and not that an element
  // was found. An absent SEQUENCE leaves a reset record with this mark.
  record->decoded = 1;
  BerElement outer;
  bool fail;
  if (!Take(at, end, &outer, &fail)) return fail ? nullptr : at;
  Inner inner(outer);
  // Returning the outer end and not the inner position skips trailing elements that `body` did not
  // know, so extended arguments still decode.
  return body(inner) ? outer.end : nullptr;
}

// Walks the tagged elements from `next` to the end of `inner`. `handler`
// gets each element (inner.At() is its start meanwhile) and returns null
// when it does not fit; the walk then steps behind the whole element, so
// what the handler read of it does not move the walk.
template <typename Handler>
bool ForEachOptional(Inner& inner, const uint8_t* next, Handler handler) {
  BerElement element;
  // The step to `element.end` runs after the handler, which is why handlers may still use
  // inner.At() as the start of the current element. An empty remainder runs no iteration and
  // counts as success.
  for (inner.Set(next); inner.More(); inner.Set(element.end)) {
    // The handler's return value is only tested for null. Handlers therefore return `element.end`
    // for tags they ignore, and the result of a nested decoder where a broken element must fail
    // the whole argument.
    if (!inner.Peek(&element) || handler(element) == nullptr) return false;
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Decoders

const uint8_t* DecodeInteger(IntegerField* record, const uint8_t* at, const uint8_t* end) {
  // Marks the field but does not reset it: when the element is missing, `value` keeps what the
  // enclosing record was reset to. The tag is left unchecked, so callers choose the field by
  // position or by tag beforehand.
  record->decoded = 1;
  BerElement element;
  bool fail;
  if (!Take(at, end, &element, &fail)) return fail ? nullptr : at;
  record->value = IntOf(element);
  return element.end;
}

const uint8_t* DecodeOctetString(StringField* record, const uint8_t* at, const uint8_t* end) {
  // Like DecodeInteger, this marks the field even if no element follows. An empty string can
  // therefore mean either an absent element or one without contents.
  record->decoded = 1;
  BerElement element;
  bool fail;
  if (!Take(at, end, &element, &fail)) return fail ? nullptr : at;
  record->string = StringOf(element);
  return element.end;
}

// Differs from DecodeInteger in the `present` flag, which is set only once an element was really
// read. Users of an optional field must test `present`, because `decoded` is also set for a
// missing one.
const uint8_t* DecodeOptionalInteger(OptionalInteger* record, const uint8_t* at, const uint8_t* end) {
  record->decoded = 1;
  BerElement element;
  bool fail;
  if (!Take(at, end, &element, &fail)) return fail ? nullptr : at;
  record->present = 1;
  record->value = IntOf(element);
  return element.end;
}

// Reads one entry of the units list: a number of units or a mark that it is not available, then an
// optional type of units. An entry without its first element fails, unlike one without the second.
const uint8_t* DecodeRecordedUnits(RecordedUnitsRecord* record, const uint8_t* at, const uint8_t* end) {
  return DecodeSequence(record, at, end, [record](Inner& inner) {
    BerElement units;
    if (!inner.Peek(&units)) return false;
    // The first element is a choice told apart by its tag. Exactly one of `unitsPresent` and
    // `notAvailable` ends up set in an entry that decodes.
    if (units.tag == kBerInteger) {
      record->unitsPresent = 1;
      record->units = IntOf(units);
    } else if (units.tag == 0x00 || units.tag == kBerNull) {
      // Not available; peers send the NULL its type names, older ones 0x00.
      record->notAvailable = 1;
    } else {
      return false;
    }
    // The position must pass the first element by hand, because Peek does not consume; otherwise
    // the units would be read again as the type.
    inner.Set(units.end);
    BerElement type;
    if (inner.More()) {
      if (!inner.Peek(&type)) return false;
      record->typePresent = 1;
      record->typeOfUnits = IntOf(type);
    }
    return true;
  });
}

const uint8_t* DecodeRecordedUnitsList(ChargingUnitsRecord* record, const uint8_t* at, const uint8_t* end) {
  // Only the count is reset. The AOC decoders have already reset the record and marked it decoded,
  // and clearing all of it here would lose that mark.
  record->count = 0;
  BerElement list;
  bool fail;
  if (!Take(at, end, &list, &fail)) return fail ? nullptr : at;
  for (Inner inner(list); inner.More();) {
    // The test comes before the entry is decoded, because `count` is also the index of the slot
    // about to be written. One entry more than kMaxRecordedUnits makes the whole list fail instead
    // of being cut short.
    if (record->count >= static_cast<int32_t>(kMaxRecordedUnits)) return nullptr;
    const uint8_t* next = DecodeRecordedUnits(&record->units[record->count], inner.At(), inner.End());
    if (next == nullptr) return nullptr;
    // Counted only after the entry decoded, so `count` covers complete entries even when a later
    // one fails.
    ++record->count;
    inner.Set(next);
  }
  return list.end;
}

namespace {

// The specific SEQUENCE of AOC-D and AOC-E: the 0xA1 units or currency
// first (`first` decodes it), then type of charging information (0x82) and
// billing id (0x83; AOC-E peers code it 0x82 as their type names it).
template <typename Record, typename First>
bool DecodeSpecific(Record* record, const BerElement& sequence, bool aocE, First first) {
  Inner inner(sequence);
  BerElement head;
  if (!inner.Peek(&head) || head.tag != 0xA1) return false;
  const uint8_t* next = first(inner.At(), inner.End());
  if (next == nullptr) return false;
  return ForEachOptional(inner, next, [record, aocE, &inner](const BerElement& element) {
    // The order of the branches matters: for AOC-E, 0x82 must be caught here before the next
    // branch takes it as the type of charging information. For example, 0x82 with value 0 gives
    // type 0 in AOC-D but billing id 0 in AOC-E.
    if (element.tag == 0x83 || (aocE && element.tag == 0x82)) {
      DecodeOptionalInteger(&record->billingId, inner.At(), inner.End());
    } else if (element.tag == 0x82) {
      DecodeOptionalInteger(&record->typeOfChargingInfo, inner.At(), inner.End());
    }
    return element.end;
  });
}

// Binds the shared walk to the units list: the 0xA1 element itself is the list, and its contents
// are the recorded-units entries.
bool DecodeSpecificUnits(ChargingUnitsRecord* record, const BerElement& sequence, bool aocE) {
  return DecodeSpecific(record, sequence, aocE, [record](const uint8_t* at, const uint8_t* end) {
    return DecodeRecordedUnitsList(record, at, end);
  });
}

// Binds the shared walk to a single recorded currency. The 0xA1 element stands in for the SEQUENCE
// tag, which DecodeSequence does not compare.
bool DecodeSpecificCurrency(CurrencyInfoRecord* record, const BerElement& sequence, bool aocE) {
  return DecodeSpecific(record, sequence, aocE, [record](const uint8_t* at, const uint8_t* end) {
    return DecodeRecordedCurrency(&record->currency, at, end);
  });
}

}  // namespace

// Accepts two forms: 0x81 sets only `freeOfCharge`, while a SEQUENCE holds the units. Another tag
// fails, but an absent argument returns `at` with a reset record marked decoded.
const uint8_t* DecodeAocDChargingUnit(ChargingUnitsRecord* record, const uint8_t* at, const uint8_t* end) {
  *record = ChargingUnitsRecord();
  record->decoded = 1;
  BerElement element;
  bool fail;
  if (!Take(at, end, &element, &fail)) return fail ? nullptr : at;
  if (element.tag == 0x81) {
    record->freeOfCharge = 1;
    return element.end;
  }
  if (element.tag != kBerSequence || !DecodeSpecificUnits(record, element, false)) return nullptr;
  return element.end;
}

const uint8_t* DecodeAmount(AmountRecord* record, const uint8_t* at, const uint8_t* end) {
  return DecodeSequence(record, at, end, [record](Inner& inner) {
    // Amount and multiplier are both optional and may come in either order, since the walk goes by
    // tag. An unknown tag is stepped over.
    return ForEachOptional(inner, inner.At(), [record, &inner](const BerElement& element) {
      if (element.tag == 0x81) {
        DecodeInteger(&record->amount, inner.At(), inner.End());
      } else if (element.tag == 0x82) {
        // Recorded apart from the multiplier's own flags, so a user can tell that the element was
        // there without looking into the optional integer.
        record->multiplierSeen = 1;
        DecodeOptionalInteger(&record->multiplier, inner.At(), inner.End());
      }
      return element.end;
    });
  });
}

const uint8_t* DecodeRecordedCurrency(RecordedCurrencyRecord* record, const uint8_t* at, const uint8_t* end) {
  return DecodeSequence(record, at, end, [record](Inner& inner) {
    return ForEachOptional(inner, inner.At(), [record, &inner](const BerElement& element) {
      if (element.tag == 0x81) {
        DecodeOctetString(&record->currency, inner.At(), inner.End());
      } else if (element.tag == 0xA2) {
        // The one nested structure here: its result is returned so that a broken amount fails the
        // currency too. The 0xA2 element is passed whole because DecodeAmount treats it as its
        // SEQUENCE.
        return DecodeAmount(&record->amount, inner.At(), inner.End());
      }
      return element.end;
    });
  });
}

// Follows the same two forms as DecodeAocDChargingUnit, with the currency in place of the units
// list.
const uint8_t* DecodeAocDCurrency(CurrencyInfoRecord* record, const uint8_t* at, const uint8_t* end) {
  *record = CurrencyInfoRecord();
  record->decoded = 1;
  BerElement element;
  bool fail;
  if (!Take(at, end, &element, &fail)) return fail ? nullptr : at;
  if (element.tag == 0x81) {
    record->freeOfCharge = 1;
    return element.end;
  }
  if (element.tag != kBerSequence || !DecodeSpecificCurrency(record, element, false)) return nullptr;
  return element.end;
}

namespace {

// The AOC-E argument: the charging information (a specific SEQUENCE or
// 0x81 free of charge), then an optional charging association.
template <typename Record, typename Specific>
const uint8_t* DecodeAocE(Record* record, ChargingAssociationRecord* association, const uint8_t* at,
                          const uint8_t* end, Specific specific) {
  *association = ChargingAssociationRecord();
  association->decoded = 1;
  return DecodeSequence(record, at, end, [record, association, specific](Inner& inner) {
    BerElement info;
    if (!inner.Peek(&info)) return false;
    if (info.tag == 0x81) {
      record->freeOfCharge = 1;
    } else if (info.tag != kBerSequence || !specific(record, info)) {
      return false;
    }
    inner.Set(info.end);
    // The association is optional: the end of the SEQUENCE is success, but an association that is
    // there and broken fails the whole argument.
    return !inner.More() || DecodeChargingAssociation(association, inner.At(), inner.End()) != nullptr;
  });
}

}  // namespace

const uint8_t* DecodeAocEChargingUnit(ChargingUnitsRecord* record, ChargingAssociationRecord* association,
                                      const uint8_t* at, const uint8_t* end) {
  return DecodeAocE(record, association, at, end, [](ChargingUnitsRecord* r, const BerElement& sequence) {
    return DecodeSpecificUnits(r, sequence, true);
  });
}

const uint8_t* DecodeAocECurrency(CurrencyInfoRecord* record, ChargingAssociationRecord* association,
                                  const uint8_t* at, const uint8_t* end) {
  return DecodeAocE(record, association, at, end, [](CurrencyInfoRecord* r, const BerElement& sequence) {
    return DecodeSpecificCurrency(r, sequence, true);
  });
}

// Tells its two forms apart by tag: 0xA0 wraps a party number, and an element with another tag is
// read as an integer charge identifier. `identifierPresent` shows which of the two was found.
const uint8_t* DecodeChargingAssociation(ChargingAssociationRecord* record, const uint8_t* at, const uint8_t* end) {
  record->decoded = 1;
  BerElement element;
  bool fail;
  if (!Take(at, end, &element, &fail)) return fail ? nullptr : at;
  if (element.tag == 0xA0) {
    // Passes the contents and not the element, because [0] is an explicit wrapper with the party
    // number's own tag inside.
    if (DecodePartyNumber(&record->chargedNumber, element.contents, element.end) == nullptr) return nullptr;
  } else {
    record->identifierPresent = 1;
    record->chargeIdentifier = IntOf(element);
  }
  return element.end;
}

// An OCTET STRING is the NSAP form; a SEQUENCE of octets and an optional odd-count flag is the
// user-specified form. `present` stays unset for an absent subaddress, although `decoded` is set.
const uint8_t* DecodePartySubaddress(PartySubaddressRecord* record, const uint8_t* at, const uint8_t* end) {
  *record = PartySubaddressRecord();
  record->decoded = 1;
  BerElement element;
  bool fail;
  if (!Take(at, end, &element, &fail)) return fail ? nullptr : at;
  if (element.tag == 0x04) {
    record->nsap = 1;
    record->present = 1;
    record->octets = StringOf(element);
    return element.end;
  }
  if (element.tag != kBerSequence) return nullptr;
  Inner inner(element);
  BerElement octets;
  if (!inner.Peek(&octets)) return nullptr;
  record->present = 1;
  record->octets = StringOf(octets);
  inner.Set(octets.end);
  // The odd-count flag is a BOOLEAN read as an integer. Its `decoded` mark is set only when the
  // element exists, and SubaddressToIE tests that mark before the value.
  if (inner.More() && DecodeInteger(&record->oddCount, inner.At(), inner.End()) == nullptr) return nullptr;
  return element.end;
}

// The element's tag gives the kind of number. The reset also clears presentation and screening, so
// callers have to fill in those two after this call.
const uint8_t* DecodePartyNumber(PartyNumberRecord* record, const uint8_t* at, const uint8_t* end) {
  *record = PartyNumberRecord();
  record->decoded = 1;
  record->typeOfNumber.decoded = 1;
  // Screening and presentation start as given with value 0, so Octet3a can combine them even for a
  // number that came without either.
  record->screening = {1, 1, 0};
  record->presentation = {1, 1, 0};
  BerElement element;
  bool fail;
  if (!Take(at, end, &element, &fail)) return fail ? nullptr : at;
  switch (element.tag) {
    case 0x80: record->kind = PartyNumberRecord::kUnknown; break;
    case 0x83: record->kind = PartyNumberRecord::kData; break;
    case 0x84: record->kind = PartyNumberRecord::kTelex; break;
    case 0x88: record->kind = PartyNumberRecord::kNationalStandard; break;
    case 0xA1:
    case 0xA5: {
      record->kind = element.tag == 0xA1 ? PartyNumberRecord::kPublic : PartyNumberRecord::kPrivate;
      // Public and private numbers are constructed: the type of number comes first, then the
      // digits. Both are read within this element's contents, so nothing behind it can be taken as
      // digits.
      const uint8_t* next = DecodeOptionalInteger(&record->typeOfNumber, element.contents, element.end);
      if (next == nullptr || DecodeOctetString(&record->digits, next, element.end) == nullptr) return nullptr;
      return element.end;
    }
    default: return nullptr;
  }
  // Reached only by the primitive kinds, whose contents are the digits themselves; 0xA1 and 0xA5
  // have returned above.
  record->digits.decoded = 1;
  record->digits.string = StringOf(element);
  return element.end;
}

namespace {

// A party number, then (screened forms) a screening indicator, then an
// optional subaddress, inside `outer`.
bool DecodeAddressParts(AddressRecord* record, const BerElement& outer, bool screened) {
  record->decoded = 1;
  Inner inner(outer);
  const uint8_t* next = DecodePartyNumber(&record->number, inner.At(), inner.End());
  if (next == nullptr) return false;
  inner.Set(next);
  if (screened && inner.More()) {
    // Has to follow DecodePartyNumber, which resets the screening to 0 when it starts the number
    // record.
    next = DecodeOptionalInteger(&record->number.screening, inner.At(), inner.End());
    if (next == nullptr) return false;
    inner.Set(next);
  }
  // Marked even when no subaddress follows; its empty octets then make SubaddressToIE give an
  // empty string.
  record->subaddress.decoded = 1;
  if (inner.More() && DecodePartySubaddress(&record->subaddress, inner.At(), inner.End()) == nullptr) return false;
  return true;
}

// Shared by the plain and screened address decoders. The enclosing tag is not compared, only its
// contents are read.
const uint8_t* DecodeAddressOf(AddressRecord* record, const uint8_t* at, const uint8_t* end, bool screened) {
  *record = AddressRecord();
  record->decoded = 1;
  BerElement element;
  bool fail;
  if (!Take(at, end, &element, &fail)) return fail ? nullptr : at;
  return DecodeAddressParts(record, element, screened) ? element.end : nullptr;
}

void SetPresentation(PartyNumberRecord* number, int32_t presentation) { number->presentation = {1, 1, presentation}; }

// The presented forms: 0xA0 allowed and 0xA3 restricted hold the number
// (`holds` decodes it), 0x81 restricted and 0x82 not available are empty.
template <typename Holds>
const uint8_t* DecodePresented(PartyNumberRecord* number, const uint8_t* at, const uint8_t* end, Holds holds) {
  BerElement element;
  bool fail;
  // When nothing is there, the number is left as the caller reset it, with no presentation set
  // here.
  if (!Take(at, end, &element, &fail)) return fail ? nullptr : at;
  int32_t presentation;
  switch (element.tag) {
    case 0xA0: presentation = kPresentationAllowed; break;
    case 0xA3: presentation = kPresentationRestricted; break;
    case 0x81: presentation = kPresentationRestricted; break;
    case 0x82: presentation = kPresentationNotAvailable; break;
    default: return nullptr;
  }
  // Bit 0x20 marks a constructed element in BER. 0xA0 and 0xA3 have it and hold a number; 0x81 and
  // 0x82 do not, so `holds` is skipped and `number->decoded` stays unset.
  if ((element.tag & 0x20) && !holds(element)) return nullptr;
  // Must come after `holds`, because DecodePartyNumber resets the record and puts the presentation
  // back to 0. Set earlier, a restricted number in 0xA3 would lose its restriction.
  SetPresentation(number, presentation);
  return element.end;
}

// A party number and, for the screened form, its screening indicator.
bool DecodeNumberParts(PartyNumberRecord* number, const BerElement& outer, bool screened) {
  Inner inner(outer);
  const uint8_t* next = DecodePartyNumber(number, inner.At(), inner.End());
  if (next == nullptr) return false;
  inner.Set(next);
  // An absent indicator is no failure: the screening value then stays at the 0 that
  // DecodePartyNumber set.
  if (screened && inner.More()) return DecodeOptionalInteger(&number->screening, inner.At(), inner.End()) != nullptr;
  return true;
}

}  // namespace

const uint8_t* DecodeAddress(AddressRecord* record, const uint8_t* at, const uint8_t* end) {
  return DecodeAddressOf(record, at, end, false);
}

const uint8_t* DecodeAddressScreened(AddressRecord* record, const uint8_t* at, const uint8_t* end) {
  return DecodeAddressOf(record, at, end, true);
}

// Here the presented wrapper takes the place of the address SEQUENCE: number, screening and
// subaddress lie directly inside 0xA0 or 0xA3. The empty forms leave the subaddress as reset.
const uint8_t* DecodePresentedAddressScreened(AddressRecord* record, const uint8_t* at, const uint8_t* end) {
  *record = AddressRecord();
  record->decoded = 1;
  return DecodePresented(&record->number, at, end,
                         [record](const BerElement& e) { return DecodeAddressParts(record, e, true); });
}

// The holder's `decoded` says that this decoder ran, while `number.decoded` says that a number was
// really inside. The encoder for holders uses the second to choose between the restricted forms.
const uint8_t* DecodePresentedNumberUnscreened(PresentedNumberRecord* record, const uint8_t* at, const uint8_t* end) {
  *record = PresentedNumberRecord();
  record->decoded = 1;
  return DecodePresented(&record->number, at, end,
                         [record](const BerElement& e) { return DecodeNumberParts(&record->number, e, false); });
}

const uint8_t* DecodePresentedNumberScreened(PresentedNumberRecord* record, const uint8_t* at, const uint8_t* end) {
  *record = PresentedNumberRecord();
  record->decoded = 1;
  return DecodePresented(&record->number, at, end,
                         [record](const BerElement& e) { return DecodeNumberParts(&record->number, e, true); });
}

const uint8_t* DecodePartyNumberOrNull(PartyNumberRecord* record, int32_t* isNull, const uint8_t* at,
                                       const uint8_t* end) {
  *isNull = 0;
  // Peeks at the raw tag octet, hence the null and range checks first. With a null or exhausted
  // position, DecodePartyNumber below gives the usual failure or absent result.
  if (at != nullptr && at < end && *at == kBerNull) {
    BerElement element;
    if (!ReadBerElement(at, end, &element)) return nullptr;
    *record = PartyNumberRecord();
    // NULL still counts as a decoded record, but one without digits; `*isNull` is what tells it
    // from a real number.
    record->decoded = 1;
    *isNull = 1;
    return element.end;
  }
  return DecodePartyNumber(record, at, end);
}

const uint8_t* DecodePss1InformationElement(Pss1InfoRecord* record, const uint8_t* at, const uint8_t* end) {
  *record = Pss1InfoRecord();
  record->decoded = 1;
  BerElement element;
  bool fail;
  if (!Take(at, end, &element, &fail)) return fail ? nullptr : at;
  // 0x40 is application tag 0, whose contents are plain layer-3 elements and not BER, so FindIE
  // searches them instead of an Inner walk.
  if (element.tag != 0x40) return nullptr;
  const auto contents = [&element](uint16_t key) {
    const uint8_t* found = FindIE(element.contents, element.length, key);
    // FindIE's result points at the length octet, so found[0] is the length and the contents start
    // one octet later. An element that was not found gives an empty string.
    return found ? XString::FromBytes(found + 1, found[0]) : XString();
  };
  record->bearerCapability = contents(0x04);
  record->progressIndicator = contents(0x1E);
  record->lowLayerCompatibility = contents(0x7C);
  record->highLayerCompatibility = contents(0x7D);
  return element.end;
}

// The tag decides both the kind and the form: simple names are the contents themselves, extended
// ones hold a string and an optional character set, and 0x84 and 0x87 have no name to read.
const uint8_t* DecodeName(NameRecord* record, const uint8_t* at, const uint8_t* end) {
  *record = NameRecord();
  record->decoded = 1;
  BerElement element;
  bool fail;
  if (!Take(at, end, &element, &fail)) return fail ? nullptr : at;
  switch (element.tag) {
    case 0x80:
    // A bare OCTET STRING is accepted as an allowed simple name, just like 0x80.
    case 0x04:
    case 0x82:
      record->kind = element.tag == 0x82 ? NameRecord::kRestrictedSimple : NameRecord::kAllowedSimple;
      record->name.decoded = 1;
      record->name.string = StringOf(element);
      return element.end;
    case 0xA1:
    case 0xA3: {
      record->kind = element.tag == 0xA1 ? NameRecord::kAllowedExtended : NameRecord::kRestrictedExtended;
      const uint8_t* next = DecodeOctetString(&record->name, element.contents, element.end);
      if (next == nullptr) return nullptr;
      // Called only when octets remain, because DecodeInteger would mark the field even with
      // nothing there, and EncodeName writes a character set whenever that mark is set.
      if (next < element.end && DecodeInteger(&record->characterSet, next, element.end) == nullptr) return nullptr;
      return element.end;
    }
    case 0x84: record->kind = NameRecord::kRestrictedNull; return element.end;
    case 0x87: record->kind = NameRecord::kNotAvailable; return element.end;
    default: return nullptr;
  }
}

// Counter and reason are read by position, the rest by tag. If the SEQUENCE ends early, the
// missing integers keep their reset values and decoding still succeeds.
const uint8_t* DecodeDivertingLeg2(DivertingLeg2Record* record, const uint8_t* at, const uint8_t* end) {
  return DecodeSequence(record, at, end, [record](Inner& inner) {
    const uint8_t* next = DecodeInteger(&record->diversionCounter, inner.At(), inner.End());
    if (next == nullptr) return false;
    next = DecodeInteger(&record->diversionReason, next, inner.End());
    if (next == nullptr) return false;
    return ForEachOptional(inner, next, [record, &inner](const BerElement& element) {
      switch (element.tag) {
        // The implicit tag 0x80 replaces the integer's own, so the element is decoded from its
        // start. The constructed tags below wrap a complete inner element and are decoded from
        // their contents.
        case 0x80: return DecodeOptionalInteger(&record->originalReason, inner.At(), inner.End());
        case 0xA1: return DecodePresentedNumberUnscreened(&record->divertingNumber, element.contents, element.end);
        case 0xA2:
          return DecodePresentedNumberUnscreened(&record->originalCalledNumber, element.contents, element.end);
        case 0xA3: return DecodeName(&record->redirectingName, element.contents, element.end);
        case 0xA4: return DecodeName(&record->originalCalledName, element.contents, element.end);
        default: return element.end;  // extensions
      }
    });
  });
}

namespace {

// These four tags do not overlap with the party number tags 0x80, 0x83, 0x84, 0x88, 0xA1 and 0xA5.
// That lets DecodeIndex46Argument tell a wrapped presented number from a bare one by its first
// inner tag.
bool IsPresentedNumberTag(uint8_t tag) { return tag == 0xA0 || tag == 0xA3 || tag == 0x81 || tag == 0x82; }

}  // namespace

const uint8_t* DecodeIndex46Argument(Index46Record* record, const uint8_t* at, const uint8_t* end) {
  return DecodeSequence(record, at, end, [record](Inner& inner) {
    const uint8_t* next = DecodeInteger(&record->reason, inner.At(), inner.End());
    if (next == nullptr) return false;
    return ForEachOptional(inner, next, [record, &inner](const BerElement& element) {
      if (element.tag == 0xA0) {
        // Either the presented number wrapped in [0], or its allowed form.
        BerElement first;
        // For example, 0xA0 holding 0x81 is a wrapper around a restricted number, so the contents
        // are decoded. 0xA0 holding 0xA1 is itself the allowed form around a public number, so
        // decoding begins at the 0xA0.
        const bool wrapped =
            ReadBerElement(element.contents, element.end, &first) && IsPresentedNumberTag(first.tag);
        return wrapped ? DecodePresentedNumberUnscreened(&record->number, element.contents, element.end)
                       : DecodePresentedNumberUnscreened(&record->number, inner.At(), inner.End());
      }
      if (element.tag == 0x81) return DecodeOctetString(&record->string, inner.At(), inner.End());
      return element.end;
    });
  });
}

// End designation and redirection number come by position, and the optional elements after them by
// tag. The number has its own marks, so an argument that stops after the designation still
// decodes, without a number.
const uint8_t* DecodeTransferComplete(TransferCompleteRecord* record, const uint8_t* at, const uint8_t* end) {
  return DecodeSequence(record, at, end, [record](Inner& inner) {
    const uint8_t* next = DecodeInteger(&record->endDesignation, inner.At(), inner.End());
    if (next == nullptr) return false;
    next = DecodePresentedNumberScreened(&record->number, next, inner.End());
    if (next == nullptr) return false;
    return ForEachOptional(inner, next, [record, &inner](const BerElement& element) {
      switch (element.tag) {
        case 0x40: return DecodePss1InformationElement(&record->pss1, inner.At(), inner.End());
        // The tag 0xA0 is not one that DecodeName knows, so it can only be a wrapper here. The
        // bare name tags below are decoded from the element's start instead.
        case 0xA0: return DecodeName(&record->name, element.contents, element.end);  // [0] around the name
        case 0x80:
        case 0x82:
        case 0x84:
        case 0x87:
        case 0xA1:
        case 0xA3: return DecodeName(&record->name, inner.At(), inner.End());
        case kBerEnumerated: return DecodeOptionalInteger(&record->callStatus, inner.At(), inner.End());
        default: return element.end;  // extensions
      }
    });
  });
}

// ---------------------------------------------------------------------------
// Conversions

void NumberElementToPartyNumberHolder(PresentedNumberRecord* holder, const uint8_t* begin, const uint8_t* end) {
  // A null `begin` or an empty range is passed on as length 0, which also avoids subtracting
  // pointers that do not belong together.
  NumberElementToPartyNumber(&holder->number, begin, begin && end > begin ? size_t(end - begin) : 0);
  // The holder's mark follows the number's, because the encoders test the holder first and write
  // nothing when it is unset.
  holder->decoded = holder->number.decoded;
}

void CopyPartyNumber(PresentedNumberRecord* holder, const PartyNumberRecord& record) {
  holder->number = record;
  holder->decoded = record.decoded;
}

namespace {

// Keeps three bits, because the type of number sits in bits 4 to 6 of octet 3 and a larger value
// would spill into the extension bit.
uint8_t TypeOfNumber(const PartyNumberRecord& record) { return static_cast<uint8_t>(record.typeOfNumber.value & 7); }
// Puts presentation in bits 5 and 6 and screening in bits 0 and 1: presentation 1 with screening 3
// gives 0x23. The extension bit 0x80 is left to the caller, who knows whether another octet
// follows.
uint8_t Octet3a(const PartyNumberRecord& record) {
  return static_cast<uint8_t>((record.presentation.value & 3) << 5 | (record.screening.value & 3));
}

XString WithDigits(std::initializer_list<uint8_t> head, const PartyNumberRecord& record) {
  const XString& digits = record.digits.string;
  // Without digits not even the header octets are returned, so a caller can test the result for
  // empty to leave the whole element out.
  if (digits.IsEmpty()) return XString();
  XString out = XString::FromBytes(head.begin(), head.size());
  out.Append(digits.Data(), digits.Length());
  return out;
}

// Maps the diversion reason to the Q.931 code for a redirecting number, whose values differ.
// Reasons outside 1 to 3 become 0.
uint8_t RedirectionReason(int32_t diversionReason) {
  switch (diversionReason) {
    case 1: return 0x0F;  // unconditional
    case 2: return 0x01;  // busy
    case 3: return 0x02;  // no reply
    default: return 0x00;
  }
}

XString RedirectingNumber(const PresentedNumberRecord& holder, int32_t reason) {
  const PartyNumberRecord& number = holder.number;
  // Both marks are needed: the holder may be decoded as restricted or not available while no
  // number was inside it.
  if (!holder.decoded || !number.decoded) return XString();
  if (number.kind != PartyNumberRecord::kUnknown && number.kind != PartyNumberRecord::kPublic) return XString();
  // Octets 3 and 3a have bit 0x80 clear because another octet follows; the reason octet sets it as
  // the last. Type 2, presentation 0, screening 1 and reason 2 (busy) give 0x21, 0x01, 0x81, then
  // the digits.
  return WithDigits({static_cast<uint8_t>(TypeOfNumber(number) << 4 | 0x01), Octet3a(number),
                     static_cast<uint8_t>(RedirectionReason(reason) | 0x80)},
                    number);
}

}  // namespace

// The first octet is 1 for a public number, whose octets 3 and 3a then hold real values, and 0
// otherwise. Type 1, presentation 0 and screening 3 give 1, 0x91, 0x83 before the digits.
XString PartyNumberToIE(const PartyNumberRecord& record) {
  if (record.kind == PartyNumberRecord::kPublic) {
    return WithDigits({1, static_cast<uint8_t>(TypeOfNumber(record) << 4 | 0x81),
                       static_cast<uint8_t>(Octet3a(record) | 0x80)},
                      record);
  }
  return WithDigits({0, 0, 0}, record);
}

// A called number has no octet 3a, so octet 3 is the only header and already has the extension bit
// set.
XString PartyNumberToCalledStruct(const PartyNumberRecord& record) {
  if (record.kind == PartyNumberRecord::kPublic) {
    return WithDigits({static_cast<uint8_t>(TypeOfNumber(record) << 4 | 0x81)}, record);
  }
  return WithDigits({0x80}, record);
}

// Here octet 3 leaves the extension bit clear, because octet 3a follows and closes the header. A
// number that is not public gets unknown type and plan, with presentation and screening 0.
XString PartyNumberToCallingStruct(const PartyNumberRecord& record) {
  if (record.kind == PartyNumberRecord::kPublic) {
    return WithDigits({static_cast<uint8_t>(TypeOfNumber(record) << 4 | 0x01),
                       static_cast<uint8_t>(Octet3a(record) | 0x80)},
                      record);
  }
  return WithDigits({0x00, 0x80}, record);
}

XString SubaddressToIE(const PartySubaddressRecord& record) {
  if (record.octets.IsEmpty()) return XString();
  // 0x80 is the NSAP type and 0xA0 the user-specified one; 0x08 added to the latter marks an odd
  // number of digits. EncodeSubaddressFromStruct reads the same bits back.
  const uint8_t type = record.nsap ? 0x80 : (record.oddCount.decoded && record.oddCount.value) ? 0xA8 : 0xA0;
  XString out = XString::FromBytes(&type, 1);
  out.Append(record.octets.Data(), record.octets.Length());
  return out;
}

// Two header octets come first, the caller's `octet` and the presentation, with the name from
// index 2 on, where EncodeNameFromStruct also expects it. The result is never empty, even for a
// record without a name.
XString NameToStruct(const NameRecord& record, uint8_t octet) {
  const bool allowed = record.kind == NameRecord::kAllowedSimple || record.kind == NameRecord::kAllowedExtended ||
                       record.kind == NameRecord::kRestrictedNull;
  const uint8_t head[2] = {octet, static_cast<uint8_t>(allowed ? 0x80 : 0xA0)};
  XString out = XString::FromBytes(head, 2);
  out.Append(record.name.string.Data(), record.name.string.Length());
  return out;
}

// The reason comes from the leg 2 argument itself and not from the number, so the record must have
// been decoded as a whole.
XString DivertingToRedirectingNumber(const DivertingLeg2Record& record) {
  return RedirectingNumber(record.divertingNumber, record.diversionReason.value);
}

XString Index46ToRedirectingNumber(const Index46Record& record) {
  return RedirectingNumber(record.number, record.reason.value);
}

// ---------------------------------------------------------------------------
// Argument encoders

namespace {

// A constructed element written in place: Open writes the tag and a length
// octet, Close patches the length (null when above 127).
uint8_t* Open(uint8_t* out, const uint8_t* end, uint8_t tag) {
  // Needs room for two octets, tag and length, before it writes either. A null `out` is handed on,
  // so a failure in an earlier element carries through every later Open.
  if (out == nullptr || end - out < 2) return nullptr;
  out[0] = tag;
  out[1] = 0;
  return out + 2;
}
uint8_t* Close(uint8_t* start, uint8_t* out) {
  if (out == nullptr) return nullptr;
  // Counts from behind the two header octets: contents of 5 octets leave `out` at start + 7, and 7
  // - 2 gives the length 5.
  const size_t length = static_cast<size_t>(out - start - 2);
  // The length has a single octet in short form, where bit 0x80 would mean something else. Longer
  // contents fail instead of being written in long form.
  if (length > kMaxBerLength) return nullptr;
  start[1] = static_cast<uint8_t>(length);
  return out;
}
// tag { writer(out, end) }
template <typename Writer>
uint8_t* Wrap(uint8_t* out, const uint8_t* end, uint8_t tag, Writer writer) {
  uint8_t* start = out;
  out = Open(out, end, tag);
  if (out == nullptr) return nullptr;
  return Close(start, writer(out, end));
}

// Writes a single contents octet, so a 16-bit argument is cut to its low octet: 0x0103 would go
// out as 3.
uint8_t* Enumerated(uint8_t* out, const uint8_t* end, uint32_t value) {
  return EncodeByte(out, end, kBerEnumerated, static_cast<uint8_t>(value));
}
// INTEGER 8: one octet, the low octet of the value.
uint8_t* Integer8(uint8_t* out, const uint8_t* end, uint32_t value) {
  return EncodeByte(out, end, kBerInteger, static_cast<uint8_t>(value));
}
uint8_t* Digits(uint8_t* out, const uint8_t* end, uint8_t tag, const XString& digits) {
  return EncodeBytes(out, end, tag, digits.Data(), digits.Length());
}
// Octets of a struct from `from` on.
uint8_t* Rest(uint8_t* out, const uint8_t* end, uint8_t tag, const XString& s, size_t from) {
  // A struct no longer than `from` gives an element without contents, and the pointer then stays
  // at the start instead of moving past the data. Length 5 with `from` 3 writes the last 2 octets.
  const size_t n = s.Length() > from ? s.Length() - from : 0;
  return EncodeBytes(out, end, tag, s.Data() + (n ? from : 0), n);
}

// Presentation and screening of a Party Number struct (its octet 3a).
bool HasOctet3a(const XString& number) { return number.CharAt(0) != 0 && number.Length() >= 3; }
uint8_t StructPresentation(const XString& number) {
  // For an octet 3a of 0xA3 the shift gives 5 and the mask 1, so the presentation is 1;
  // StructScreening takes 3 from the same octet.
  return HasOctet3a(number) ? static_cast<uint8_t>((number.CharAt(2) >> 5) & 3) : 0;
}
uint8_t StructScreening(const XString& number) {
  return HasOctet3a(number) ? static_cast<uint8_t>(number.CharAt(2) & 3) : 0;
}

// Shared by the record and struct encoders. With a record's `type`, the type of number is left out
// if it was not present; a null `type` means a struct, and `ton` is then written even if 0.
uint8_t* PublicOrPrivate(uint8_t* out, const uint8_t* end, uint8_t tag, const OptionalInteger* type, uint8_t ton,
                         const uint8_t* digits, size_t n) {
  return Wrap(out, end, tag, [&](uint8_t* o, const uint8_t* e) {
    if (type == nullptr || type->present) o = EncodeByte(o, e, kBerEnumerated, type ? uint8_t(type->value) : ton);
    return EncodeBytes(o, e, 0x12, digits, n);
  });
}

}  // namespace

// Reverses DecodePartyNumber kind by kind. Kinds without a case of their own go out as unknown,
// tag 0x80.
uint8_t* EncodePartyNumber(const PartyNumberRecord& record, uint8_t* out, const uint8_t* end) {
  const XString& digits = record.digits.string;
  switch (record.kind) {
    case PartyNumberRecord::kPublic:
    case PartyNumberRecord::kPrivate:
      return PublicOrPrivate(out, end, record.kind == PartyNumberRecord::kPublic ? 0xA1 : 0xA5, &record.typeOfNumber,
                             0, digits.Data(), digits.Length());
    case PartyNumberRecord::kData: return Digits(out, end, 0x83, digits);
    case PartyNumberRecord::kTelex: return Digits(out, end, 0x84, digits);
    case PartyNumberRecord::kNationalStandard: return Digits(out, end, 0x88, digits);
    default: return Digits(out, end, 0x80, digits);
  }
}

namespace {

// The presented forms of a decoded holder; `screened` adds the screening
// indicator behind the number.
uint8_t* PresentedFromHolder(const PresentedNumberRecord& holder, uint8_t* out, const uint8_t* end, bool screened) {
  const PartyNumberRecord& number = holder.number;
  const auto numberParts = [&](uint8_t* o, const uint8_t* e) {
    if (!screened) return EncodePartyNumber(number, o, e);
    o = EncodePartyNumber(number, o, e);
    // Written only if present, because it is optional in the presented forms; it must follow the
    // number directly, where DecodeNumberParts looks for it.
    if (number.screening.present) o = Enumerated(o, e, static_cast<uint32_t>(number.screening.value));
    return o;
  };
  switch (number.presentation.value) {
    case kPresentationAllowed: return Wrap(out, end, 0xA0, numberParts);
    case kPresentationNotAvailable: return EncodeEmpty(out, end, 0x82);
    // A restricted holder keeps its number in 0xA3 if one was decoded and otherwise becomes the
    // empty 0x81, so both forms come out as they came in.
    default: return number.decoded ? Wrap(out, end, 0xA3, numberParts) : EncodeEmpty(out, end, 0x81);
  }
}

}  // namespace

uint8_t* EncodePresentedNumberUnscreenedTagged(const PresentedNumberRecord& holder, uint8_t* out, const uint8_t* end,
                                               uint8_t tag) {
  // A holder that was not decoded leaves `out` where it was, so the optional element is omitted.
  // Only a null result is a failure.
  if (!holder.decoded) return out;
  return Wrap(out, end, tag, [&](uint8_t* o, const uint8_t* e) { return PresentedFromHolder(holder, o, e, false); });
}

uint8_t* EncodePresentedNumberScreened(const PresentedNumberRecord& holder, uint8_t* out, const uint8_t* end) {
  if (!holder.decoded) return out;
  return PresentedFromHolder(holder, out, end, true);
}

uint8_t* EncodeName(const NameRecord& record, uint8_t* out, const uint8_t* end) {
  const XString& name = record.name.string;
  const auto extended = [&](uint8_t* o, const uint8_t* e) {
    o = Digits(o, e, 0x04, name);
    // Depends on DecodeName marking the character set only when it was there, so that an omitted
    // one stays omitted when the name is sent on.
    if (record.characterSet.decoded) o = EncodeInteger(o, e, static_cast<uint32_t>(record.characterSet.value));
    return o;
  };
  switch (record.kind) {
    case NameRecord::kAllowedSimple: return Digits(out, end, 0x80, name);
    case NameRecord::kAllowedExtended: return Wrap(out, end, 0xA1, extended);
    case NameRecord::kRestrictedSimple: return Digits(out, end, 0x82, name);
    case NameRecord::kRestrictedExtended: return Wrap(out, end, 0xA3, extended);
    case NameRecord::kRestrictedNull: return EncodeEmpty(out, end, 0x84);
    default: return EncodeEmpty(out, end, 0x87);
  }
}

uint8_t* EncodeNameTagged(const NameRecord& record, uint8_t* out, const uint8_t* end, uint8_t tag) {
  if (!record.decoded) return out;
  return Wrap(out, end, tag, [&](uint8_t* o, const uint8_t* e) { return EncodeName(record, o, e); });
}

// Reads {marker, octet 3, octet 3a, digits}. A marker of 0 means digits from index 1 on; otherwise
// the low four bits of octet 3, the numbering plan, choose the form.
uint8_t* EncodePartyNumberFromStruct(uint8_t* out, const uint8_t* end, const XString& number) {
  if (number.CharAt(0) == 0) return Rest(out, end, 0x80, number, 1);
  const uint8_t octet3 = number.CharAt(1);
  switch (octet3 & 0x0F) {
    case 0: return Rest(out, end, 0x80, number, 3);
    case 1:
    case 5: {
      const size_t n = number.Length() > 3 ? number.Length() - 3 : 0;
      // Passes a null type so that the type of number from octet 3 is used. For {1, 0x91, 0x83,
      // digits} the plan is 1 and the type is 1, which gives 0xA1 with ENUMERATED 1 and the
      // digits.
      return PublicOrPrivate(out, end, (octet3 & 0x0F) == 1 ? 0xA1 : 0xA5, nullptr,
                             static_cast<uint8_t>((octet3 >> 4) & 7), number.Data() + (n ? 3 : 0), n);
    }
    default: return EncodeEmpty(out, end, 0x80);
  }
}

uint8_t* EncodeSubaddressFromStruct(uint8_t* out, const uint8_t* end, const XString& subaddress) {
  const uint8_t octet3 = subaddress.CharAt(0);
  // Bits 4 to 6 hold the subaddress type: 0x80 gives 0, the NSAP form, as a bare OCTET STRING.
  // 0xA0 and 0xA8 give 2 and need the SEQUENCE with the odd flag from bit 0x08.
  if (((octet3 >> 4) & 7) == 0) return Rest(out, end, 0x04, subaddress, 1);
  return Wrap(out, end, kBerSequence, [&](uint8_t* o, const uint8_t* e) {
    o = Rest(o, e, 0x04, subaddress, 1);
    return EncodeByte(o, e, 0x01, (octet3 & 0x08) ? 1 : 0);
  });
}

uint8_t* EncodeAddressFromStructs(uint8_t* out, const uint8_t* end, const XString& number, const XString& subaddress) {
  return Wrap(out, end, kBerSequence, [&](uint8_t* o, const uint8_t* e) {
    o = EncodePartyNumberFromStruct(o, e, number);
    // A subaddress of one octet is only the type octet with nothing after it, so it is left out
    // like an empty one.
    if (subaddress.Length() > 1) o = EncodeSubaddressFromStruct(o, e, subaddress);
    return o;
  });
}

uint8_t* EncodeAddressScreenedFromStructs(uint8_t* out, const uint8_t* end, const XString& number,
                                          const XString& subaddress, uint8_t tag) {
  return Wrap(out, end, tag, [&](uint8_t* o, const uint8_t* e) {
    o = EncodePartyNumberFromStruct(o, e, number);
    // The indicator is always written in this form, as 0 for a struct without octet 3a. It has to
    // stand between number and subaddress, because both are read by position on decoding.
    o = Enumerated(o, e, StructScreening(number));
    if (subaddress.Length() > 1) o = EncodeSubaddressFromStruct(o, e, subaddress);
    return o;
  });
}

namespace {

// Writes the presented form inside an extra explicit `tag`, whereas PresentedFromHolder writes it
// bare. The screening indicator is added only inside the forms that hold a number.
uint8_t* PresentedFromStruct(uint8_t* out, const uint8_t* end, const XString& number, uint8_t tag, bool screened) {
  return Wrap(out, end, tag, [&](uint8_t* o, const uint8_t* e) {
    const uint8_t presentation = StructPresentation(number);
    // Restricted and not available become empty elements, so the digits in the struct are not
    // sent. Presentation 3 still goes out with its number, in 0xA3, and a struct without octet 3a
    // counts as allowed.
    if (presentation == 1 || presentation == 2) return EncodeEmpty(o, e, presentation == 1 ? 0x81 : 0x82);
    return Wrap(o, e, presentation == 0 ? 0xA0 : 0xA3, [&](uint8_t* p, const uint8_t* f) {
      p = EncodePartyNumberFromStruct(p, f, number);
      return screened ? Enumerated(p, f, StructScreening(number)) : p;
    });
  });
}

}  // namespace

uint8_t* EncodePresentedNumberScreenedFromStruct(uint8_t* out, const uint8_t* end, const XString& number,
                                                 uint8_t tag) {
  return PresentedFromStruct(out, end, number, tag, true);
}

uint8_t* EncodePresentedNumberUnscreenedFromStruct(uint8_t* out, const uint8_t* end, const XString& number,
                                                   uint8_t tag) {
  return PresentedFromStruct(out, end, number, tag, false);
}

uint8_t* EncodeQ931InfoElement(uint8_t* out, const uint8_t* end, const XString& bearer, const XString& highLayer,
                               const XString& lowLayer) {
  // Layer-3 elements {identifier, length, contents}, not BER: a length
  // octet of up to 255 is theirs, the enclosing 0x40 bounds the whole.
  const auto element = [](uint8_t* o, const uint8_t* e, uint8_t id, const XString& contents) {
    // Checked before the cast below, since a longer length would be cut to its low octet and no
    // longer match the contents.
    if (contents.Length() > kMaxElementContents) return static_cast<uint8_t*>(nullptr);
    const uint8_t head[2] = {id, static_cast<uint8_t>(contents.Length())};
    return CopyBytes(CopyBytes(o, e, head, 2), e, contents.Data(), contents.Length());
  };
  return Wrap(out, end, 0x40, [&](uint8_t* o, const uint8_t* e) {
    // The elements go out in ascending order of identifier, so the low layer precedes the high
    // layer although the parameters come the other way round. An empty string still writes its
    // identifier with length 0.
    o = element(o, e, 0x04, bearer);
    o = element(o, e, 0x7C, lowLayer);
    return element(o, e, 0x7D, highLayer);
  });
}

// Writes the layout that DecodeRecordedCurrency reads: the currency name in 0x81, then amount and
// multiplier inside 0xA2. Note that `multiplier` comes first as a parameter but last in the
// encoding.
uint8_t* EncodeRecordedCurrency(uint8_t* out, const uint8_t* end, uint32_t multiplier, uint32_t amount,
                                const XString& currency) {
  return Wrap(out, end, 0xA1, [&](uint8_t* o, const uint8_t* e) {
    o = Digits(o, e, 0x81, currency);
    return Wrap(o, e, 0xA2, [&](uint8_t* p, const uint8_t* f) {
      p = EncodeInteger(p, f, amount, 0x81);
      return EncodeInteger(p, f, multiplier, 0x82);
    });
  });
}

// ---------------------------------------------------------------------------
// Operation builders

namespace {

// An invoke of `index` whose argument `argument` writes.
template <typename Argument>
const uint8_t* Invoke(uint16_t index, Argument argument) {
  FacilityEncoder encoder;
  // The argument is written only if the invoke header fitted. FinishEncoder is called in either
  // case, and a null position from the argument writer is stored for it to judge.
  if (BeginInvoke(&encoder, index, 0) != nullptr) encoder.position = argument(encoder.position, encoder.End());
  return FinishEncoder(&encoder);
}

// A result of `index` (or the return error of a nonzero error value).
template <typename Result>
const uint8_t* ResultOf(uint16_t index, uint16_t invokeId, uint32_t errorValue, Result result) {
  // An error replaces the result entirely, so `result` does not run and the other values passed to
  // the result builders are ignored.
  if (errorValue != 0) return EncodeResultOrErrorFor(index, invokeId, errorValue);
  FacilityEncoder encoder;
  if (BeginReturnResult(&encoder, index, invokeId) != nullptr) {
    encoder.position = result(encoder.position, encoder.End());
  }
  return FinishEncoder(&encoder);
}

const uint8_t* Integer8Invoke(uint16_t index, uint32_t value) {
  return Invoke(index, [&](uint8_t* o, const uint8_t* e) { return Integer8(o, e, value); });
}
const uint8_t* IntegerInvoke(uint16_t index, uint32_t value) {
  return Invoke(index, [&](uint8_t* o, const uint8_t* e) { return EncodeInteger(o, e, value); });
}

// A served-user number: the party number, or NULL (all numbers) for a
// struct too short to hold one.
uint8_t* ServedUser(uint8_t* out, const uint8_t* end, const XString& number) {
  // Marker, octet 3 and octet 3a take three octets, so a struct needs a fourth to hold even one
  // digit.
  if (number.Length() < 4) return EncodeEmpty(out, end, kBerNull);
  return EncodePartyNumberFromStruct(out, end, number);
}

// The two user-free operations share one argument and differ only in `index`. The elements have no
// tags of their own, so their order is part of the format.
const uint8_t* UserFreeInvoke(uint16_t index, uint16_t recallMode, uint16_t reference, const XString& number,
                              const XString& subaddress, const XString& bearer, const XString& highLayer,
                              const XString& lowLayer) {
  return Invoke(index, [&](uint8_t* o, const uint8_t* e) {
    return Wrap(o, e, kBerSequence, [&](uint8_t* p, const uint8_t* f) {
      p = Enumerated(p, f, recallMode);
      p = EncodeInteger(p, f, reference);
      p = EncodeAddressFromStructs(p, f, number, subaddress);
      return EncodeQ931InfoElement(p, f, bearer, highLayer, lowLayer);
    });
  });
}

const uint8_t* InterrogateInvoke(uint16_t index, uint16_t reference, const XString& partyNumber) {
  return Invoke(index, [&](uint8_t* o, const uint8_t* e) {
    return Wrap(o, e, kBerSequence, [&](uint8_t* p, const uint8_t* f) {
      // One octet is written here, while the CCBS calls that carry a recall mode write their
      // reference with EncodeInteger. A reference above 255 would lose its high octet.
      p = Integer8(p, f, reference);
      // The number of A is optional: an empty struct leaves it out.
      return partyNumber.IsEmpty() ? p : EncodePartyNumberFromStruct(p, f, partyNumber);
    });
  });
}

const uint8_t* RequestResult(uint16_t index, uint16_t invokeId, uint32_t errorValue, uint16_t recallMode,
                             uint16_t reference) {
  return ResultOf(index, invokeId, errorValue, [&](uint8_t* o, const uint8_t* e) {
    return Wrap(o, e, kBerSequence, [&](uint8_t* p, const uint8_t* f) {
      p = Enumerated(p, f, recallMode);
      return EncodeInteger(p, f, reference);
    });
  });
}

const uint8_t* InterrogateResult(uint16_t index, uint16_t invokeId, uint32_t errorValue, uint16_t recallMode,
                                 std::span<const CcbsCallDetails> calls) {
  return ResultOf(index, invokeId, errorValue, [&](uint8_t* o, const uint8_t* e) {
    return Wrap(o, e, kBerSequence, [&](uint8_t* p, const uint8_t* f) {
      p = Enumerated(p, f, recallMode);
      // Without calls the list is left out altogether instead of being sent as an empty SEQUENCE;
      // the result then holds only the recall mode.
      if (calls.empty()) return p;
      return Wrap(p, f, kBerSequence, [&](uint8_t* q, const uint8_t* g) {
        for (const CcbsCallDetails& call : calls) {
          // Once an entry does not fit, `q` is null and Open keeps it null for the remaining
          // entries, so the loop needs no check of its own and the whole result fails.
          q = Wrap(q, g, kBerSequence, [&](uint8_t* r, const uint8_t* h) {
            r = EncodeAddressFromStructs(r, h, call.numberOfB, call.subaddressOfB);
            r = EncodeQ931InfoElement(r, h, call.bearer, call.highLayer, call.lowLayer);
            r = EncodeInteger(r, h, call.reference);
            return call.subaddressOfA.IsEmpty() ? r : EncodeSubaddressFromStruct(r, h, call.subaddressOfA);
          });
        }
        return q;
      });
    });
  });
}

// Writes a list with a single entry and no type of units, the smallest form that
// DecodeRecordedUnitsList accepts. The 0xA1 is the list and the SEQUENCE inside it the entry.
uint8_t* AocUnits(uint8_t* out, const uint8_t* end, uint32_t units) {
  return Wrap(out, end, 0xA1, [&](uint8_t* o, const uint8_t* e) {
    return Wrap(o, e, kBerSequence, [&](uint8_t* p, const uint8_t* f) { return EncodeInteger(p, f, units); });
  });
}

// Masks before encoding, so flags or other data in the high octet of `value` do not reach the
// wire: 0x0203 is sent as 3.
const uint8_t* LowOctetInvoke(uint16_t index, uint16_t value) { return IntegerInvoke(index, value & 0xFF); }

}  // namespace

const uint8_t* EncodeDiversionInvoke(uint16_t index, const DiversionArgs& args) {
  return Invoke(index, [&](uint8_t* o, const uint8_t* e) {
    return Wrap(o, e, kBerSequence, [&](uint8_t* p, const uint8_t* f) {
      p = Enumerated(p, f, args.procedure);
      p = Enumerated(p, f, args.basicService);
      // An empty forwarded-to number drops the whole address, subaddress included, so operations
      // that need no destination can share this encoder. The served user is always written, as
      // NULL if its struct is too short.
      if (!args.forwardedToNumber.IsEmpty()) {
        p = EncodeAddressFromStructs(p, f, args.forwardedToNumber, args.forwardedToSubaddress);
      }
      return ServedUser(p, f, args.servedUserNumber);
    });
  });
}

const uint8_t* EncodeCallInfoRetain(uint16_t linkageId) { return Integer8Invoke(kOpCallInfoRetain, linkageId); }
const uint8_t* EncodeCcbsRequest(uint16_t linkageId) { return Integer8Invoke(kOpCcbsRequest, linkageId); }
const uint8_t* EncodeCcbsDeactivate(uint16_t reference) { return Integer8Invoke(kOpCcbsDeactivate, reference); }

const uint8_t* EncodeCcbsInterrogate(uint16_t reference, const XString& partyNumber) {
  return InterrogateInvoke(kOpCcbsInterrogate, reference, partyNumber);
}

// Has the same elements as the user-free operations plus a reason at the end, which is why it
// builds its own SEQUENCE.
const uint8_t* EncodeCcbsErase(uint16_t recallMode, uint16_t reference, const XString& number,
                               const XString& subaddress, const XString& bearer, const XString& highLayer,
                               const XString& lowLayer, uint16_t eraseReason) {
  return Invoke(kOpCcbsErase, [&](uint8_t* o, const uint8_t* e) {
    return Wrap(o, e, kBerSequence, [&](uint8_t* p, const uint8_t* f) {
      p = Enumerated(p, f, recallMode);
      p = EncodeInteger(p, f, reference);
      p = EncodeAddressFromStructs(p, f, number, subaddress);
      p = EncodeQ931InfoElement(p, f, bearer, highLayer, lowLayer);
      return Enumerated(p, f, eraseReason);
    });
  });
}

const uint8_t* EncodeCcbsRemoteUserFree(uint16_t recallMode, uint16_t reference, const XString& number,
                                        const XString& subaddress, const XString& bearer, const XString& highLayer,
                                        const XString& lowLayer) {
  return UserFreeInvoke(kOpCcbsRemoteUserFree, recallMode, reference, number, subaddress, bearer, highLayer, lowLayer);
}

const uint8_t* EncodeCcbsCall(uint16_t reference) { return Integer8Invoke(kOpCcbsCall, reference); }

const uint8_t* EncodeCcbsStatusRequest(uint16_t recallMode, uint16_t reference, const XString& bearer,
                                       const XString& highLayer, const XString& lowLayer) {
  return Invoke(kOpCcbsStatusRequest, [&](uint8_t* o, const uint8_t* e) {
    return Wrap(o, e, kBerSequence, [&](uint8_t* p, const uint8_t* f) {
      p = Enumerated(p, f, recallMode);
      p = EncodeInteger(p, f, reference);
      return EncodeQ931InfoElement(p, f, bearer, highLayer, lowLayer);
    });
  });
}

// On success the result is a bare BOOLEAN with no SEQUENCE around it. With a nonzero `errorValue`,
// `free` is ignored.
const uint8_t* EncodeCcbsStatusResult(uint16_t invokeId, uint32_t errorValue, bool free) {
  return ResultOf(kOpCcbsStatusRequest, invokeId, errorValue,
                  [&](uint8_t* o, const uint8_t* e) { return EncodeByte(o, e, 0x01, free ? 1 : 0); });
}

const uint8_t* EncodeCcbsBFree(uint16_t recallMode, uint16_t reference, const XString& number,
                               const XString& subaddress, const XString& bearer, const XString& highLayer,
                               const XString& lowLayer) {
  return UserFreeInvoke(kOpCcbsBFree, recallMode, reference, number, subaddress, bearer, highLayer, lowLayer);
}

const uint8_t* EncodeEraseCallLinkage(uint16_t value) { return IntegerInvoke(kOpEraseCallLinkage, value); }
const uint8_t* EncodeCcbsStopAlerting(uint16_t value) { return IntegerInvoke(kOpCcbsStopAlerting, value); }

const uint8_t* EncodeCcbsRequestResult(uint16_t invokeId, uint32_t errorValue, uint16_t recallMode,
                                       uint16_t reference) {
  return RequestResult(kOpCcbsRequest, invokeId, errorValue, recallMode, reference);
}

const uint8_t* EncodeCcbsInterrogateResult(uint16_t invokeId, uint32_t errorValue, uint16_t recallMode,
                                           std::span<const CcbsCallDetails> calls) {
  return InterrogateResult(kOpCcbsInterrogate, invokeId, errorValue, recallMode, calls);
}

// Sends one SEQUENCE for each entry inside a SET; without entries the SET is sent empty. The
// service comes before the procedure here, the reverse of EncodeDiversionInvoke.
const uint8_t* EncodeInterrogationDiversionResult(uint16_t invokeId, uint32_t errorValue,
                                                  std::span<const DiversionEntry> entries) {
  return ResultOf(kOpInterrogationDiversion, invokeId, errorValue, [&](uint8_t* o, const uint8_t* e) {
    return Wrap(o, e, kBerSet, [&](uint8_t* p, const uint8_t* f) {
      for (const DiversionEntry& entry : entries) {
        p = Wrap(p, f, kBerSequence, [&](uint8_t* q, const uint8_t* g) {
          q = ServedUser(q, g, entry.servedUserNumber);
          q = Enumerated(q, g, entry.basicService);
          q = Enumerated(q, g, entry.procedure);
          return EncodeAddressFromStructs(q, g, entry.forwardedToNumber, entry.forwardedToSubaddress);
        });
      }
      return p;
    });
  });
}

const uint8_t* EncodeInterrogateNumbersResult(uint16_t invokeId, uint32_t errorValue,
                                              std::span<const XString> numbers) {
  return ResultOf(kOpInterrogateServedUserNumbers, invokeId, errorValue, [&](uint8_t* o, const uint8_t* e) {
    return Wrap(o, e, kBerSet, [&](uint8_t* p, const uint8_t* f) {
      // A number too short to hold a digit is sent as NULL, which stands for all numbers and is
      // not the same as leaving the entry out.
      for (const XString& number : numbers) p = ServedUser(p, f, number);
      return p;
    });
  });
}

const uint8_t* EncodeTransferInvoke(uint16_t value) { return LowOctetInvoke(kOpEctExecute, value); }

// The argument is the specific SEQUENCE itself, with the recorded currency first and the type
// behind it, in the order DecodeSpecific expects.
const uint8_t* EncodeAocDCurrency(uint32_t multiplier, uint32_t amount, const XString& currency) {
  return Invoke(kOpAocDCurrency, [&](uint8_t* o, const uint8_t* e) {
    return Wrap(o, e, kBerSequence, [&](uint8_t* p, const uint8_t* f) {
      p = EncodeRecordedCurrency(p, f, multiplier, amount, currency);
      return EncodeByte(p, f, 0x82, 0);  // type of charging information: current
    });
  });
}

const uint8_t* EncodeAocDUnits(uint32_t units) {
  return Invoke(kOpAocDChargingUnit, [&](uint8_t* o, const uint8_t* e) {
    return Wrap(o, e, kBerSequence, [&](uint8_t* p, const uint8_t* f) {
      p = AocUnits(p, f, units);
      // Type of charging information 0, as in EncodeAocDCurrency; the units must come before it.
      return EncodeByte(p, f, 0x82, 0);
    });
  });
}

// AOC-E has one more SEQUENCE than AOC-D: the outer is the argument and the inner the charging
// information, as DecodeAocE reads them. No association is written, and no 0x82, which would be
// read as a billing id there.
const uint8_t* EncodeAocECurrency(uint32_t multiplier, uint32_t amount, const XString& currency) {
  return Invoke(kOpAocECurrency, [&](uint8_t* o, const uint8_t* e) {
    return Wrap(o, e, kBerSequence, [&](uint8_t* p, const uint8_t* f) {
      return Wrap(p, f, kBerSequence,
                  [&](uint8_t* q, const uint8_t* g) { return EncodeRecordedCurrency(q, g, multiplier, amount, currency); });
    });
  });
}

const uint8_t* EncodeAocEUnits(uint32_t units) {
  return Invoke(kOpAocEChargingUnit, [&](uint8_t* o, const uint8_t* e) {
    return Wrap(o, e, kBerSequence, [&](uint8_t* p, const uint8_t* f) {
      return Wrap(p, f, kBerSequence, [&](uint8_t* q, const uint8_t* g) { return AocUnits(q, g, units); });
    });
  });
}

// Receiving user and service are always written; the rest is optional and stands in explicit tags
// 0xA1 to 0xA6. The tags let a receiver see which ones are missing, so each value must keep its
// own tag.
const uint8_t* EncodeMwiActivate(const MwiArgs& args) {
  return Invoke(kOpMwiActivate, [&](uint8_t* o, const uint8_t* e) {
    return Wrap(o, e, kBerSequence, [&](uint8_t* p, const uint8_t* f) {
      p = EncodePartyNumberFromStruct(p, f, args.receivingUserNumber);
      p = Enumerated(p, f, args.basicService);
      const auto number = [](const XString& n) {
        return [&n](uint8_t* q, const uint8_t* g) { return EncodePartyNumberFromStruct(q, g, n); };
      };
      if (!args.controllingUserNumber.IsEmpty()) p = Wrap(p, f, 0xA1, number(args.controllingUserNumber));
      // The largest value stands for no count given, so that a count of 0 can still be sent.
      if (args.numberOfMessages != 0xFFFFFFFF) {
        p = Wrap(p, f, 0xA2, [&](uint8_t* q, const uint8_t* g) { return EncodeInteger(q, g, args.numberOfMessages); });
      }
      if (!args.controllingUserProvidedNumber.IsEmpty()) {
        p = Wrap(p, f, 0xA3, number(args.controllingUserProvidedNumber));
      }
      if (!args.time.IsEmpty()) {
        p = Wrap(p, f, 0xA4, [&](uint8_t* q, const uint8_t* g) { return Digits(q, g, 0x18, args.time); });
      }
      // The status decides for the pair: without one the message reference is not sent either,
      // even if it is set.
      if (args.messageStatus != 0xFFFF) {
        p = Wrap(p, f, 0xA5, [&](uint8_t* q, const uint8_t* g) {
          return Wrap(q, g, kBerSequence, [&](uint8_t* r, const uint8_t* h) {
            r = EncodeInteger(r, h, args.messageReference);
            return Enumerated(r, h, args.messageStatus);
          });
        });
      }
      if (args.invocationMode != 0xFFFF) {
        p = Wrap(p, f, 0xA6, [&](uint8_t* q, const uint8_t* g) { return Enumerated(q, g, args.invocationMode); });
      }
      return p;
    });
  });
}

// Unlike the activation, the optional elements have no context tags around them. The controlling
// number and the ENUMERATED mode are told apart by their own tags alone.
const uint8_t* EncodeMwiDeactivate(const MwiArgs& args) {
  return Invoke(kOpMwiDeactivate, [&](uint8_t* o, const uint8_t* e) {
    return Wrap(o, e, kBerSequence, [&](uint8_t* p, const uint8_t* f) {
      p = EncodePartyNumberFromStruct(p, f, args.receivingUserNumber);
      p = Enumerated(p, f, args.basicService);
      if (!args.controllingUserNumber.IsEmpty()) p = EncodePartyNumberFromStruct(p, f, args.controllingUserNumber);
      if (args.invocationMode != 0xFFFF) p = Enumerated(p, f, args.invocationMode);
      return p;
    });
  });
}

const uint8_t* EncodeConferenceBegin(uint16_t value) {
  // Only the low octet counts, so 0x0100 is also sent without an argument. A nonzero value such as
  // 5 goes out as an INTEGER.
  if ((value & 0xFF) == 0) return EncodeInvokeNoArgument(kOpConferenceBegin);
  return LowOctetInvoke(kOpConferenceBegin, value);
}
const uint8_t* EncodeConferenceAdd(uint16_t value) { return LowOctetInvoke(kOpConferenceAdd, value); }

// Both values are cut to their low octets and written in a SEQUENCE, in the order given.
const uint8_t* EncodeConferenceSplit(uint16_t first, uint16_t second) {
  return Invoke(kOpConferenceSplit, [&](uint8_t* o, const uint8_t* e) {
    return Wrap(o, e, kBerSequence, [&](uint8_t* p, const uint8_t* f) {
      p = EncodeInteger(p, f, first & 0xFF);
      return EncodeInteger(p, f, second & 0xFF);
    });
  });
}

const uint8_t* EncodeConferenceDrop(uint16_t value) { return LowOctetInvoke(kOpConferenceDrop, value); }
const uint8_t* EncodeConferenceIsolate(uint16_t value) { return LowOctetInvoke(kOpConferenceIsolate, value); }
const uint8_t* EncodeConferenceReattach(uint16_t value) { return LowOctetInvoke(kOpConferenceReattach, value); }

const uint8_t* EncodeCcnrRequest(uint16_t linkageId) { return Integer8Invoke(kOpCcnrRequest, linkageId); }

const uint8_t* EncodeCcnrInterrogate(uint16_t reference, const XString& partyNumber) {
  return InterrogateInvoke(kOpCcnrInterrogate, reference, partyNumber);
}

const uint8_t* EncodeCcnrRequestResult(uint16_t invokeId, uint32_t errorValue, uint16_t recallMode,
                                       uint16_t reference) {
  return RequestResult(kOpCcnrRequest, invokeId, errorValue, recallMode, reference);
}

const uint8_t* EncodeCcnrInterrogateResult(uint16_t invokeId, uint32_t errorValue, uint16_t recallMode,
                                           std::span<const CcbsCallDetails> calls) {
  return InterrogateResult(kOpCcnrInterrogate, invokeId, errorValue, recallMode, calls);
}

const uint8_t* EncodeNameInvoke(uint16_t index, const NameRecord& record) {
  if (!record.decoded) {
    // No encoder runs on this path, so the flag is cleared by hand; otherwise an overflow left
    // from an earlier message could be taken as the cause of this null result.
    FacilityBuffer::SetOverflowed(false);
    return nullptr;
  }
  return Invoke(index, [&](uint8_t* o, const uint8_t* e) { return EncodeName(record, o, e); });
}

const uint8_t* EncodeNameFromStruct(const XString& name, int qsigStandard) {
  static constexpr uint16_t kNameOperation[] = {kOpCallingName, kOpConnectedName, kOpCalledName, kOpBusyName};
  const uint8_t which = name.CharAt(0);
  // `which` indexes a table of four operations, so this check must come before the lookup.
  if (which > 3) {
    FacilityBuffer::SetOverflowed(false);
    return nullptr;
  }
  // The table holds the base operation; MapOperationIndex then picks the index for the given QSIG
  // standard.
  return Invoke(MapOperationIndex(kNameOperation[which], qsigStandard), [&](uint8_t* o, const uint8_t* e) {
    // A struct of two octets or fewer has headers but no name, which is sent as the empty 0x84 and
    // not as an empty allowed name.
    if (name.Length() < 3) return EncodeEmpty(o, e, 0x84);
    return Rest(o, e, 0x80, name, 2);
  });
}

}  // namespace morvane
