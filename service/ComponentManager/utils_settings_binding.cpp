// The service utilities read their sections (the exclusions of "Orq\OAS" and
// "Orq\ODS\FULLSCAN") through a provider they cannot make themselves: this file gives them
// the configuration library's fetcher of the section. Only programs that link the
// component framework whole (the service programs) carry it; elsewhere the utilities
// keep their no-op sections.
#include "service/ComponentManager/settings_fetcher.h"
#include "service/Utils/seams.h"

namespace halvo {
namespace utils_settings_binding {

class fetcher_section final : public utils::settings_section {
  public:
    explicit fetcher_section(std::shared_ptr<settings_fetcher> f) : f_(std::move(f)) {}
    HRESULT get_bool(std::u16string_view name, bool& out) override {
        return take(f_->get_bool(std::u16string(name)), out);
    }
    HRESULT get_string(std::u16string_view name, std::u16string& out) override {
        return take(f_->get_string(std::u16string(name)), out);
    }
    HRESULT get_string_list(std::u16string_view name, std::vector<std::u16string>& out) override {
        return take(f_->get_string_list(std::u16string(name)), out);
    }
    HRESULT set_string(std::u16string_view name, std::u16string_view value) override {
        return f_->set_string(std::u16string(name), std::u16string(value));
    }
    HRESULT set_string_list(std::u16string_view name, const std::vector<std::u16string>& value) override {
        return f_->set_string_list(std::u16string(name), value);
    }

  private:
    template <class T>
    static HRESULT take(fetch_result<T> r, T& out) {
        if (r.status >= 0) out = std::move(r.value);
        return r.status;
    }
    std::shared_ptr<settings_fetcher> f_;
};

[[maybe_unused]] const bool installed = [] {
    utils::set_settings_provider([](std::u16string_view section) -> std::shared_ptr<utils::settings_section> {
        const std::u16string name(section);
        return std::make_shared<fetcher_section>(make_settings_fetcher(name.c_str(), nullptr, nullptr));
    });
    return true;
}();

}  // namespace utils_settings_binding
}  // namespace halvo
