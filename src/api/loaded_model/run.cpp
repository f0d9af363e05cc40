// The run driver: automatic positions and inputs, settling, symbol
// resolution, plan lookup, input staging, execution, state copy-back and the
// position advance.
#include "api/loaded_model.h"
#include "api/loaded_model/internal.h"
#include "package/load.h"
#include "core/error_note.h"
#include "core/utils.h"

namespace tazu {

namespace {

// The largest value an int32_t holds. Positions are counted in uint64_t here but written to the
// tensors as int32_t, so ensureAutoPositions checks against this bound before it casts.
constexpr uint64_t kMaxPosition = 0x7FFFFFFF;
constexpr size_t kInlineRows = 8;

// i32 values in inline storage up to kInlineRows, else from the allocator.
struct I32Values {
    // A constructor cannot return an error, so a failed allocation shows up in ok(). Ask ok()
    // before writing: with n above kInlineRows and no heap block, data() points at the inline
    // buffer, which has room for 8 values and not for n.
    I32Values(Allocator& a, size_t n) noexcept : alloc(&a), len(n) {
        if (n > kInlineRows) heap = a.alloc<int32_t>(n);
    }
    ~I32Values() {
        if (heap) alloc->free(heap, len);
    }
    // The destructor frees `heap`, so a copy would free the same block twice.
    I32Values(const I32Values&) = delete;
    I32Values& operator=(const I32Values&) = delete;
    bool ok() const noexcept { return len <= kInlineRows || heap; }
    int32_t* data() noexcept { return heap ? heap : inline_buf; }
    std::span<const int32_t> span() noexcept { return {data(), len}; }

    Allocator* alloc;
    size_t len;
    int32_t inline_buf[kInlineRows] = {};
    int32_t* heap = nullptr;
};

// Most bytes of an input's name a refusal shows.
constexpr int kShownName = 64;

// bindInputDimExprs for extent `axis` of input `sig`, bound as `dim`; a
// refusal says what the model wanted there.
Status bindExtent(std::span<const DimExpr> exprs, const SignatureInfo& sig, size_t axis, ShapeTerm term, size_t dim,
                  std::span<std::optional<uint64_t>> bindings) noexcept {
    // The binding itself is done by bindInputDimExprs, and its error code is returned unchanged.
    // The rest of the function runs on refusal and picks the note that fits the kind of term.
    const Status st = signatures::bindInputDimExprs(exprs, term, dim, bindings);
    if (st) [[likely]]
        return st;
    // The length goes to `%.*s` as an int precision, so the name needs no terminating null and a
    // long one is cut at kShownName bytes.
    const int name_len = int(std::min<size_t>(sig.name.size(), kShownName));
    // The term is a plain count, so `term.value` is the extent the model was stored with and can
    // be shown as it is.
    if (!term.isExpr())
        return failNoted(st.error(), "input '%.*s': axis %zu is %zu, the model's is %llu", name_len, sig.name.data(),
                         axis, dim, (unsigned long long)term.value);
    // Null when the term's index lies outside the expression table. Both notes below are then
    // skipped and the bare status is returned.
    const DimExpr* x = term.value < exprs.size() ? &exprs[term.exprIndex()] : nullptr;
    // The symbol already has a value from an earlier extent. If one input bound it to 2 and this
    // axis is 3, the note shows 3 for this axis and 2 for the other extent.
    if (x && x->kind == DimExpr::Kind::symbol && x->symbol < bindings.size() && bindings[x->symbol])
        return failNoted(st.error(), "input '%.*s': axis %zu is %zu, where another extent of its size symbol is %llu",
                         name_len, sig.name.data(), axis, dim, (unsigned long long)*bindings[x->symbol]);
    if (x && x->kind != DimExpr::Kind::symbol)
        return failNoted(st.error(),
                         "input '%.*s': axis %zu is stored as a size expression, not a size symbol or a count, so no "
                         "bound extent can set it and the model cannot run",
                         name_len, sig.name.data(), axis);
    return st;
}

}  // namespace

// Binds the write index, visible end and positions inputs the model has, computed from the current
// position and the length of the bound tokens tensor. It does nothing when automatic positions are
// off, or when there is no tokens input or nothing is bound to it.
Status Model::ensureAutoPositions() noexcept {
    const std::optional<size_t> tokens = state_.tokensInput();
    if (!state_.autoPositions() || !tokens || !bindings_[*tokens]) return ok();
    const BoundTensor tok = *bindings_[*tokens];
    const uint8_t axis = state_.role(*tokens)->axis;
    std::span<const size_t> shape = TZ_TRY(storedShape(tok.id));
    // The axis is checked against the actual shape before it is used as an index; kNoAxis means
    // the role names no sequence axis.
    TZ_ENSURE(axis != tazu_file::kNoAxis && axis < shape.size(), Error::InvalidArgument);
    const uint64_t new_tokens = shape[axis];
    // Tokens of rank 1 have no batch axis and count as one row; for higher ranks axis 0 is the
    // batch.
    const size_t batch = shape.size() > 1 ? shape[0] : 1;
    const uint64_t pos = state_.position();
    // `pos` is tested first so that the subtraction cannot wrap. With pos = 2147483640, 7 new
    // tokens pass and give an end of 2147483647, while 8 are refused.
    TZ_ENSURE(pos <= kMaxPosition && new_tokens <= kMaxPosition - pos, Error::InvalidArgument);
    // The end is exclusive: at position 5 with 3 new tokens the run covers 5, 6 and 7, and `end`
    // is 8.
    const uint64_t end = pos + new_tokens;
    if (trace_runs_) {
        TraceLine()
            .text("[tazu][run] auto positions: pos=")
            .num(pos)
            .text(" new_tokens=")
            .num(new_tokens)
            .text(" batch=")
            .num(batch)
            .end();
    }

    // Binds a rank 1 input of `batch` elements that all hold `value`; both the write index and the
    // visible end are one number repeated per row. The int32_t cast keeps the value because `pos`
    // and `end` were bounded above.
    auto fillConstant = [&](size_t input, uint64_t value) -> Status {
        TZ_ENSURE(signatures_.inputs()[input].rank == 1, Error::InvalidArgument);
        I32Values vals(*allocator_, batch);
        if (!vals.ok()) return fail(Error::OutOfMemory);
        for (size_t b = 0; b < batch; ++b) vals.data()[b] = int32_t(value);
        const size_t s[1] = {batch};
        return bindRoleTensor(input, s, vals.span());
    };
    if (state_.writeIndexInput()) TZ_TRY(fillConstant(*state_.writeIndexInput(), pos));
    if (state_.visibleEndInput()) TZ_TRY(fillConstant(*state_.visibleEndInput(), end));
    if (state_.positionsInput()) {
        const size_t input = *state_.positionsInput();
        const uint8_t rank = signatures_.inputs()[input].rank;
        // Rank 1 positions are one row shared by the batch, rank 2 positions have a row per batch
        // entry. For pos = 5, 3 new tokens and a batch of 2, rank 2 gives 5 6 7 5 6 7 with shape
        // {2, 3}, and rank 1 gives 5 6 7 with shape {3}.
        TZ_ENSURE(rank == 1 || rank == 2, Error::InvalidArgument);
        const size_t rows = rank == 2 ? batch : 1;
        const size_t count = TZ_TRY(checkedMul(rows, size_t(new_tokens)));
        // A count of zero allocates nothing and leaves `vals` null, so the check below needs
        // `count` to tell an empty tensor from a failed allocation.
        int32_t* vals = count ? allocator_->alloc<int32_t>(count) : nullptr;
        if (count && !vals) return fail(Error::OutOfMemory);
        for (size_t r = 0; r < rows; ++r)
            for (size_t t = 0; t < new_tokens; ++t) vals[r * new_tokens + t] = int32_t(pos + t);
        const size_t s2[2] = {batch, size_t(new_tokens)};
        const size_t s1[1] = {size_t(new_tokens)};
        Status st = rank == 2 ? bindRoleTensor(input, s2, {vals, count}) : bindRoleTensor(input, s1, {vals, count});
        // The status is examined after the free, so a failed bind does not leak the buffer.
        if (vals) allocator_->free(vals, count);
        TZ_TRY(st);
    }
    // The position is not moved yet. The advance is noted here, and run() commits it after
    // execution and state copy-back have succeeded.
    state_.expectAdvance(new_tokens);
    return ok();
}

// Works out the symbol values from whatever is bound so far, skipping unbound inputs.
// ensureAutoInputs needs this to size the rest; resolveBindings later repeats the work with every
// input present and overwrites these results.
Status Model::resolveSymbolsFromBoundInputs() noexcept {
    for (auto& b : run_symbol_bindings_) b.reset();
    std::span<std::optional<uint64_t>> bindings{run_symbol_bindings_.data(), run_symbol_bindings_.size()};
    // The caller's tensors decide; a zero-filled tensor the model made earlier
    // only supplies symbols no caller tensor gives (so a new batch size from
    // the caller replaces those tensors instead of clashing with them).
    for (const bool automatic : {false, true}) {
        for (size_t i = 0; i < signatures_.inputs().size(); ++i) {
            if (!bindings_[i] || bindings_.autoBound(i) != automatic) continue;
            const BoundTensor& b = *bindings_[i];
            TZ_ENSURE(b.dtype == signatures_.inputs()[i].dtype && b.rank == signatures_.inputs()[i].rank,
                      Error::InvalidArgument);
            std::span<const size_t> shape = TZ_TRY(storedShape(b.id));
            std::span<const ShapeTerm> terms = TZ_TRY(template_.inputShapeTerms(i));
            TZ_ENSURE(terms.size() == shape.size(), Error::InvalidArgument);
            for (size_t d = 0; d < shape.size(); ++d) {
                // The status is dropped on purpose. If the caller now brings a batch of 4 and a
                // tensor made earlier still has 1, the first pass has already settled on 4; the
                // clash is ignored here and ensureAutoInputs then sizes that tensor anew.
                if (automatic) {
                    (void)signatures::bindInputDimExprs(template_.dim_exprs, terms[d], shape[d], bindings);
                } else {
                    TZ_TRY(bindExtent(template_.dim_exprs, signatures_.inputs()[i], d, terms[d], shape[d], bindings));
                }
            }
        }
    }
    // Zero stands for a symbol that no input determined. ensureAutoInputs reads it that way and
    // turns to the symbol's default.
    for (size_t s = 0; s < run_symbol_values_.size(); ++s) run_symbol_values_[s] = run_symbol_bindings_[s].value_or(0);
    return ok();
}

// Gives a tensor to each input the caller left unbound and sizes again those the model made
// before. It must run before resolveBindings, which refuses an input without a binding.
Status Model::ensureAutoInputs() noexcept {
    // Inputs reading a tensor the model made are sized again at every run.
    if (!bindings_.anyAutomatic()) return ok();
    const std::optional<size_t> first_unbound = bindings_.firstUnbound();
    // Strict mode refuses inputs that have no binding at all. Inputs that already read a tensor
    // made by the model pass this check and are still sized again below.
    if (first_unbound && !auto_init_inputs_) {
        if (trace_runs_) {
            TraceLine()
                .text("[tazu][run] strict mode: required input '")
                .text(signatures_.inputs()[*first_unbound].name)
                .text("' is unbound")
                .end();
        }
        const std::string_view name = signatures_.inputs()[*first_unbound].name;
        return failNoted(Error::InvalidArgument, "input '%.*s' is not bound, and automatic inputs are off",
                         int(name.size()), name.data());
    }
    TZ_TRY(resolveSymbolsFromBoundInputs());

    // What is known of each symbol, in order of preference: the value from bound inputs, then the
    // default, then nothing. A symbol bound to 4 with default 1 is 4, an unbound one is 1, and
    // without a default it stays empty, so that an input whose size depends on it cannot be
    // resolved.
    Vec<std::optional<uint64_t>> known(*allocator_);
    TZ_TRY(known.reserve(run_symbol_values_.size()));
    for (size_t s = 0; s < run_symbol_values_.size(); ++s) {
        std::optional<uint64_t> v;
        if (run_symbol_values_[s] != 0) v = run_symbol_values_[s];
        if (!v) v = symbol_defaults_[s];
        TZ_TRY(known.push(v));
    }

    for (size_t i = 0; i < signatures_.inputs().size(); ++i) {
        // Tensors bound by the caller are left alone; the loop handles unbound inputs and those
        // the model bound itself.
        if (bindings_[i] && !bindings_.autoBound(i)) continue;
        const SignatureInfo& sig = signatures_.inputs()[i];
        std::span<const ShapeTerm> terms = TZ_TRY(template_.inputShapeTerms(i));
        auto resolved = resolveShapeTermsExprs(*allocator_, template_.dim_exprs, terms, {known.data(), known.size()});
        if (!resolved) {
            // Running out of memory is passed on as such, because binding more inputs would not
            // cure it. Other failures are reported as a size that cannot be determined.
            if (resolved.error() == Error::OutOfMemory) return fail(Error::OutOfMemory);
            if (trace_runs_) {
                TraceLine()
                    .text("[tazu][run] cannot auto-size unbound input '")
                    .text(sig.name)
                    .text("': a symbolic dimension is not determined by any bound input \xE2\x80\x94 bind it "
                          "explicitly")
                    .end();
            }
            return fail(Error::InvalidArgument);
        }
        // A view into `resolved`, which therefore has to stay alive until the end of this
        // iteration.
        const std::span<const size_t> shape = asSizes({resolved->data(), resolved->size()});
        const bool aliased = signatures_.inputIsAliased(i);

        // The tensor made for this input earlier is kept if the store still has it and its rank
        // and every extent match. A change from {2, 8} to {4, 8} calls for a new one.
        const uint32_t old = bindings_.autoTensor(i);
        bool reuse = false;
        if (old != kNone) {
            if (auto t = store_->getConst(old); t) {
                const auto& have = (*t)->shape;
                reuse = have.size() == shape.size();
                for (size_t d = 0; reuse && d < shape.size(); ++d) reuse = have[d] == shape[d];
            }
        }
        uint32_t tid = old;
        if (!reuse) {
            if (aliased) {
                tid = TZ_TRY(initializers::createTensorSingleTile(*store_, sig.dtype, shape,
                                                                  target_.tiles.tile_alignment));
            } else {
                tid = TZ_TRY(package_load::createTensorForShapeWithQuantAxis(*store_, target_.tiles, sig.dtype, shape,
                                                                             0));
            }
            if (trace_runs_) {
                TraceLine()
                    .text("[tazu][run] auto-init input '")
                    .text(sig.name)
                    .text("' dtype=")
                    .dtype(sig.dtype)
                    .text(" shape=")
                    .list(shape)
                    .text(" aliased=")
                    .flag(aliased)
                    .end();
            }
        }
        // The new tensor is bound before the old one is abandoned, so the binding does not name a
        // tensor that has been given up.
        bindings_.bindAutoTensor(i, BoundTensor{store_, tid, sig.dtype, uint8_t(shape.size())});
        // A reused tensor is not a new bind. stageInputs asks `state_` whether an aliased input
        // has to be seeded again, so noting a bind on every run would put the carried state at
        // risk.
        if (aliased && !reuse) state_.noteBind(i);
        if (!reuse) abandonTensor(old);
    }
    return ok();
}

// Checks all inputs strictly and fills the three things plan lookup works with: the symbol values,
// the plan extents of the inputs and the ids of the directly read tensors. Unlike
// resolveSymbolsFromBoundInputs, it accepts neither an unbound input nor a clash with a tensor the
// model made.
Status Model::resolveBindings() noexcept {
    for (auto& b : run_symbol_bindings_) b.reset();
    // Entries of aliased inputs keep kNone, since the loop below fills in the others only.
    for (uint32_t& id : run_direct_input_ids_) id = kNone;
    std::span<std::optional<uint64_t>> bindings{run_symbol_bindings_.data(), run_symbol_bindings_.size()};
    size_t cursor = 0;
    for (size_t i = 0; i < signatures_.inputs().size(); ++i) {
        TZ_ENSURE(bindings_[i].has_value(), Error::InvalidArgument);
        const BoundTensor& b = *bindings_[i];
        const SignatureInfo& sig = signatures_.inputs()[i];
        TZ_ENSURE(b.dtype == sig.dtype && b.rank == sig.rank, Error::InvalidArgument);
        std::span<const size_t> shape = TZ_TRY(storedShape(b.id));
        TZ_ENSURE(shape.size() == sig.rank, Error::InvalidArgument);
        std::span<const ShapeTerm> terms = TZ_TRY(template_.inputShapeTerms(i));
        TZ_ENSURE(terms.size() == shape.size(), Error::InvalidArgument);
        std::span<const size_t> capacity = TZ_TRY(capacityShape(i));
        // An empty capacity means the input has none; otherwise it must have one extent per axis,
        // because planDim gets both shapes with the same index.
        TZ_ENSURE(capacity.empty() || capacity.size() == shape.size(), Error::InvalidArgument);
        for (size_t d = 0; d < shape.size(); ++d) {
            // The symbols and the cache key take the extent planDim picks from shape and capacity,
            // which need not be the extent of the bound tensor.
            const size_t dim = planDim(shape, capacity, d);
            TZ_TRY(bindExtent(template_.dim_exprs, sig, d, terms[d], dim, bindings));
            TZ_ENSURE(cursor < run_input_shapes_.size(), Error::InvalidArgument);
            // The extents of all inputs lie end to end in input order: inputs of {2, 3} and {4}
            // give 2, 3, 4. The check above keeps a longer list from writing past the array.
            run_input_shapes_[cursor++] = dim;
        }
        if (!signatures_.inputIsAliased(i)) run_direct_input_ids_[i] = b.id;
    }
    for (size_t s = 0; s < run_symbol_values_.size(); ++s) run_symbol_values_[s] = run_symbol_bindings_[s].value_or(0);
    return ok();
}

// Lookup for models without size symbols: the first entry that prepareCacheEntryInputs accepts for
// the bound tensors is a hit and gets a new clock tick. An error from that call ends the search
// and is not counted as a miss.
Result<std::optional<size_t>> Model::findStaticCacheEntry() noexcept {
    const std::span<const uint32_t> direct{run_direct_input_ids_.data(), run_direct_input_ids_.size()};
    for (size_t k = 0; k < plans_.size(); ++k) {
        if (!TZ_TRY(prepareCacheEntryInputs(plans_[k], direct))) continue;
        plans_.touch(k);
        return std::optional<size_t>(k);
    }
    // An empty optional is a miss and no error; run() goes on to ensureCacheEntry.
    return std::optional<size_t>();
}

// Brings the bound data into the slots the program reads. Where the slot is the bound tensor
// itself, nothing is copied.
Status Model::stageInputs(CacheEntry& entry) noexcept {
    for (size_t i = 0; i < signatures_.inputs().size(); ++i) {
        const uint32_t s = entry.input_slots[i];
        if (!bindings_[i]) {
            if (trace_runs_) TraceLine().text("[tazu][run] missing bound input at index=").num(i).end();
            return fail(Error::InvalidArgument);
        }
        const BoundTensor& b = *bindings_[i];
        if (!store_->getConst(s)) {
            if (trace_runs_) {
                TraceLine()
                    .text("[tazu][run] getConst failed for input slot ")
                    .num(i)
                    .text(" (name=")
                    .text(signatures_.inputs()[i].name)
                    .text(" tid=")
                    .num(s)
                    .text("): InvalidArgument")
                    .end();
            }
            return fail(Error::InvalidArgument);
        }
        // Copies the bound tensor into its slot; a failure is traced after `what`.
        auto copyIn = [&](const char* what) -> Status {
            Status st = copyTensorInto(s, b);
            if (!st && trace_runs_) {
                TraceLine()
                    .text(what)
                    .text(signatures_.inputs()[i].name)
                    .text(" (src_id=")
                    .num(b.id)
                    .text(" dst_id=")
                    .num(s)
                    .text("): ")
                    .err(st.error())
                    .end();
            }
            return st;
        };
        if (signatures_.inputIsAliased(i)) {
            // An aliased slot carries state from run to run, and copyStateBack has left the latest
            // state in it. Copying the bound tensor on every run would reset that state, so it
            // happens only when a reseed is pending.
            if (!state_.reseedPending(i)) continue;
            if (b.id != s) TZ_TRY(copyIn("[tazu][run] seed copy failed for aliased input "));
            // Reached after the copy succeeded or was not needed. A failed copy returns earlier
            // and leaves the reseed pending for the next run.
            state_.markSeeded(i);
        } else if (b.id != s) {
            // Inputs that are not aliased carry nothing over, so one with its own slot is copied
            // at each run to pick up the current contents.
            TZ_TRY(copyIn("[tazu][run] copyFrom failed for input "));
        }
    }
    return ok();
}

// Moves the state outputs of the finished run into the input slots they alias, where the next run
// of this plan reads them. It stops at the first failure, and pairs handled before that stay
// updated.
Status Model::copyStateBack(CacheEntry& entry) noexcept {
    for (const IoAliasInfo& al : signatures_.aliases()) {
        const uint32_t dst = entry.input_slots[al.input_index];
        // An output index beyond the program's list becomes kNone instead of reading past its end.
        const uint32_t src = al.output_index < entry.program.outputs.size() ? entry.program.outputs[al.output_index]
                                                                             : kNone;
        // Output and input are the same tensor, so the program has already written the state in
        // place.
        if (dst == src) continue;
        if (!store_->getConst(dst)) {
            if (trace_runs_) {
                TraceLine()
                    .text("[tazu][run] getConst failed for io_alias dst (input=")
                    .text(al.input_name)
                    .text(" tid=")
                    .num(dst)
                    .text("): InvalidArgument")
                    .end();
            }
            return fail(Error::InvalidArgument);
        }
        auto s = store_->getConst(src);
        if (!s) {
            if (trace_runs_) {
                TraceLine()
                    .text("[tazu][run] getConst failed for io_alias src (output=")
                    .text(al.output_name)
                    .text(" tid=")
                    .num(src)
                    .text("): InvalidArgument")
                    .end();
            }
            return fail(Error::InvalidArgument);
        }
        // The output is described as a bound tensor, with dtype and rank taken from the store, so
        // that the copy goes through the same copyTensorInto that stageInputs uses.
        const BoundTensor from{store_, src, (*s)->dtype, (*s)->rank};
        if (Status st = copyTensorInto(dst, from); !st) {
            if (trace_runs_) {
                TraceLine()
                    .text("[tazu][run] output alias state copy failed (input=")
                    .text(al.input_name)
                    .text(" output=")
                    .text(al.output_name)
                    .text("): ")
                    .err(st.error())
                    .end();
            }
            return st;
        }
    }
    return ok();
}

// Runs the model once on the current bindings. The order matters: positions are bound first so
// that the automatic inputs do not have to stand in for them, and resolveBindings comes after both
// because it needs every input bound.
Status Model::run() noexcept {
    if (trace_runs_) traceText("[tazu][run] begin");
    // Until this run succeeds there is no run whose outputs can be handed
    // out, whatever stage fails (execution may overwrite the last outputs).
    outputs_.forgetRun();
    TZ_TRY(ensureAutoPositions());
    TZ_TRY(ensureAutoInputs());
    TZ_TRY(settleSequenceCaches());
    debugDumpBoundInputs(trace_runs_);

    // Whatever went wrong inside, the caller receives InvalidArgument.
    if (!resolveBindings()) {
        if (trace_runs_) traceText("[tazu][run] resolveBindings failed: InvalidArgument");
        debugDumpBoundInputs(trace_runs_);
        return fail(Error::InvalidArgument);
    }

    std::optional<size_t> index;
    // Without size symbols an existing plan may serve once its inputs are prepared for the bound
    // tensors, so that is tried first. Models with symbols go straight to ensureCacheEntry with
    // the values and shapes as key.
    if (template_.dim_symbol_count == 0) {
        auto found = findStaticCacheEntry();
        if (!found) {
            if (trace_runs_) TraceLine().text("[tazu][run] findStaticCacheEntry failed: ").err(found.error()).end();
            debugDumpBoundInputs(trace_runs_);
            return fail(found.error());
        }
        index = *found;
    }
    if (!index) {
        auto built = ensureCacheEntry({run_symbol_values_.data(), run_symbol_values_.size()},
                                      {run_input_shapes_.data(), run_input_shapes_.size()},
                                      {run_direct_input_ids_.data(), run_direct_input_ids_.size()});
        if (!built) {
            if (trace_runs_) TraceLine().text("[tazu][run] ensureCacheEntry failed: ").err(built.error()).end();
            debugDumpBoundInputs(trace_runs_);
            return fail(built.error());
        }
        index = *built;
    }
    // The reference is taken after the plan is settled because admitting an entry can evict others
    // or grow the list, which would leave an earlier reference dangling. Nothing below may add or
    // evict plans while it is in use.
    CacheEntry& entry = plans_[*index];
    if (trace_runs_) {
        TraceLine()
            .text("[tazu][run] using cache_index=")
            .num(*index)
            .text(" steps=")
            .num(entry.program.steps.size())
            .text(" outputs=")
            .num(entry.program.outputs.size())
            .end();
    }

    TZ_TRY(stageInputs(entry));

    if (trace_runs_) traceText("[tazu][run] executing");
    // A failure returns before state copy-back and commitAdvance, so the expected advance is not
    // committed.
    if (Status st = session_.execute(entry.program); !st) {
        if (trace_runs_) TraceLine().text("[tazu][run] session.execute failed: ").err(st.error()).end();
        return st;
    }
    if (trace_runs_) {
        TraceLine().text("[tazu][run] executed ok, syncing io_aliases=").num(signatures_.aliases().size()).end();
    }
    TZ_TRY(copyStateBack(entry));

    if (trace_runs_) traceText("[tazu][run] done");
    // Reached only when all stages have succeeded. The position moves by the amount
    // ensureAutoPositions noted, and recordRun makes this plan's outputs available again after the
    // forgetRun at the start.
    state_.commitAdvance();
    outputs_.recordRun(*index);
    return ok();
}

}  // namespace tazu
