// Storage description of the root datasets of a file.
#include "sonivex/io/storage.hpp"

#include "io/file_names.hpp"
#include "io/hdf5_util.hpp"
#include "io/read_only_file.hpp"

namespace sonivex {

namespace {

// Builds the short type label from class and byte size: an unsigned 2-byte integer gives "uint16",
// an 8-byte float "float64". Compound types, enums and unusual widths all end up as "other".
std::string type_name(hid_t type) {
    const H5T_class_t cls = H5Tget_class(type);
    const std::size_t size = H5Tget_size(type);
    if (cls == H5T_STRING) return "string";
    if (cls == H5T_INTEGER) {
        const bool is_signed = H5Tget_sign(type) == H5T_SGN_2;
        // An integer of another width, say 3 bytes, skips this return, fails the float test and
        // falls through to "other".
        if (size == 1 || size == 2 || size == 4 || size == 8)
            return (is_signed ? "int" : "uint") + std::to_string(8 * size);
    }
    if (cls == H5T_FLOAT && (size == 4 || size == 8)) return "float" + std::to_string(8 * size);
    return "other";
}

// The caller must keep nvalues within the length of values and pass registered as a terminated
// string, since both are read without further checks.
std::string filter_name(H5Z_filter_t id, const unsigned* values, std::size_t nvalues,
                        const char* registered) {
    switch (id) {
        case H5Z_FILTER_DEFLATE:
            // Deflate's first parameter is its compression level, so level 6 reads "deflate 6".
            return nvalues > 0 ? "deflate " + std::to_string(values[0]) : "deflate";
        case H5Z_FILTER_SHUFFLE:
            return "shuffle";
        case H5Z_FILTER_FLETCHER32:
            return "fletcher32";
        case H5Z_FILTER_SZIP:
            return "szip";
        case H5Z_FILTER_NBIT:
            return "nbit";
        case H5Z_FILTER_SCALEOFFSET:
            return "scaleoffset";
        default:
            // A filter without a registered name is labelled by its number, so id 300 becomes
            // "filter 300".
            return registered[0] != '\0' ? std::string(registered) : "filter " + std::to_string(id);
    }
}

stored_dataset describe(hid_t file_id, const std::string& name) {
    stored_dataset out;
    out.name = name;
    h5::dataset d = h5::open_dataset(file_id, name.c_str());
    {
        h5::dataspace space(H5Dget_space(d.get()), "H5Dget_space");
        const int rank =
            h5::check_status(H5Sget_simple_extent_ndims(space.get()), "H5Sget_simple_extent_ndims");
        // Rank 0 leaves shape empty and skips the dimension query.
        std::vector<hsize_t> dims(static_cast<std::size_t>(rank));
        if (rank > 0)
            h5::check_status(H5Sget_simple_extent_dims(space.get(), dims.data(), nullptr),
                             "H5Sget_simple_extent_dims");
        out.shape.assign(dims.begin(), dims.end());
    }
    {
        h5::datatype type(H5Dget_type(d.get()), "H5Dget_type");
        out.type = type_name(type.get());
        out.element_bytes = H5Tget_size(type.get());
    }
    h5::plist dcpl(H5Dget_create_plist(d.get()), "H5Dget_create_plist");
    // H5Pget_chunk is valid only for a chunked layout; for other layouts chunks stays empty.
    if (H5Pget_layout(dcpl.get()) == H5D_CHUNKED && !out.shape.empty()) {
        std::vector<hsize_t> chunk(out.shape.size());
        const int n = H5Pget_chunk(dcpl.get(), static_cast<int>(chunk.size()), chunk.data());
        if (n == static_cast<int>(chunk.size())) out.chunks.assign(chunk.begin(), chunk.end());
    }
    const int filters = H5Pget_nfilters(dcpl.get());
    for (int i = 0; i < filters; ++i) {
        unsigned flags = 0, values[8] = {};
        // Goes in as the capacity of values and comes back as the filter's own parameter count,
        // which can exceed 8. It is therefore reset for each filter and capped before filter_name
        // reads the array.
        std::size_t nvalues = 8;
        char registered[64] = {};
        const H5Z_filter_t id = H5Pget_filter2(dcpl.get(), static_cast<unsigned>(i), &flags, &nvalues,
                                               values, sizeof registered, registered, nullptr);
        if (id < 0) h5::check_status(-1, "H5Pget_filter2");
        out.filters.push_back(filter_name(id, values, std::min<std::size_t>(nvalues, 8), registered));
    }
    // Space allocated in the file after filtering, so it can differ from the element count times
    // element_bytes.
    out.stored_bytes = H5Dget_storage_size(d.get());
    return out;
}

}  // namespace

std::vector<stored_dataset> describe_storage(const std::string& path) {
    // Runs outside the try block, so its errors do not get the describe_storage prefix added
    // below.
    h5::require_c_path(path);
    try {
        h5::library_start();
        const h5::read_only_file f = h5::open_read_only(path);
        std::vector<std::string> names;
        hsize_t index = 0;
        h5::check_status(H5Literate(
                             f.get(), H5_INDEX_NAME, H5_ITER_INC, &index,
                             [](hid_t, const char* name, const H5L_info_t* info, void* data) -> herr_t {
                                 // Soft and external links are skipped, but a dataset with two
                                 // hard links in the root is listed under both names.
                                 if (info->type == H5L_TYPE_HARD)
                                     static_cast<std::vector<std::string>*>(data)->emplace_back(name);
                                 // Zero continues the iteration; a positive value would end it
                                 // early.
                                 return 0;
                             },
                             &names),
                         "H5Literate");
        std::vector<stored_dataset> out;
        for (const std::string& name : names) {
            h5::handle<H5Oclose> object(H5Oopen(f.get(), name.c_str(), H5P_DEFAULT), "H5Oopen");
            // A hard link can also lead to a group or a named datatype, so the object is opened
            // generically and its kind checked before describe opens it as a dataset.
            if (H5Iget_type(object.get()) == H5I_DATASET) out.push_back(describe(f.get(), name));
        }
        return out;
    } catch (...) {
        h5::rethrow_hdf5_error("describe_storage(" + path + ")");
    }
}

}  // namespace sonivex
