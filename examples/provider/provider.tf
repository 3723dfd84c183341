terraform {
  required_providers {
    valtorra = {
      # OpenTofu reads this as registry.opentofu.org/valtorra/valtorra, Terraform as
      # registry.terraform.io/valtorra/valtorra, which Terraform users may also write in full.
      source  = "valtorra/valtorra"
      version = "~> 1.0"
    }
  }
}

# With no api_key here, the provider reads the VALTORRA_API_KEY environment variable.
provider "valtorra" {
  api_key = var.valtorra_api_key
}

variable "valtorra_api_key" {
  description = "Valtorra API key: vt_test_... for the sandbox, vt_live_... for production."
  type        = string
  sensitive   = true
  default     = null
}
